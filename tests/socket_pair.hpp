#pragma once
// A connected TCP pair on loopback, for tests that play a client beside a server socket.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace flagvault::testkit {

// A connected pair on loopback, client and server ends; closed by the test.
struct Pair {
  int client = -1;
  int server = -1;
};

inline Pair connectedPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Pair pair;
  pair.client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return pair;
}

// Closes `fd` with a reset (RST), as a client that aborts its connection.
inline void resetConnection(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace flagvault::testkit
