#include "runtime/loops/coroutine.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "gate.hpp"
#include "socket_pair.hpp"

namespace flagvault::runtime {
namespace {

using namespace std::chrono_literals;
using testkit::Gate;
using testkit::Pair;
using testkit::connectedPair;
using testkit::resetConnection;

// Runs `body` as the one coroutine of a fresh loop, on the calling thread, to its end.
template <class Body>
void runCoroutine(Body body) {
  boost::asio::io_context loop;
  spawnCoroutine(loop, [&](Yield yield) {
    LoopWaits waits(yield);
    body(loop, waits);
  });
  loop.run();
}

TEST(LoopWaitsTest, AnOperationCompletedAsItBeginsEndsTheWaitAfterItsStart) {
  runCoroutine([](boost::asio::io_context&, LoopWaits& waits) {
    Gate gate;
    gate.open();
    EXPECT_TRUE(gate.wait(waits));
  });
}

TEST(LoopWaitsTest, ACompletionFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
  runCoroutine([](boost::asio::io_context&, LoopWaits& waits) {
    const auto self = std::this_thread::get_id();
    Gate gate;
    // Opened while the waiter has not begun to wait, or after: either way it returns.
    std::thread opener([&] { gate.open(); });
    EXPECT_TRUE(gate.wait(waits));
    EXPECT_EQ(std::this_thread::get_id(), self);
    opener.join();
  });
}

// A completion made on the waiter's own loop, from another coroutine, is posted: the
// completing code goes on to its end before the waiter resumes.
TEST(LoopWaitsTest, ACompletionOnTheWaitersLoopNeverResumesItInsideTheCompleter) {
  boost::asio::io_context loop;
  Gate gate;
  std::vector<int> order;
  spawnCoroutine(loop, [&](Yield yield) {
    LoopWaits waits(yield);
    EXPECT_TRUE(gate.wait(waits));
    order.push_back(2);
  });
  spawnCoroutine(loop, [&](Yield) {
    gate.open();
    order.push_back(1);
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A wait begins on the loop once the coroutine has switched away; what its start throws there
// ends the wait and is thrown in the coroutine, and the loop goes on.
TEST(LoopWaitsTest, WhatAWaitsStartThrowsIsThrownInTheCoroutine) {
  bool thrown = false;
  runCoroutine([&](boost::asio::io_context&, LoopWaits& waits) {
    EXPECT_THROW(
        waits.await([](WaitHandler&) -> bool { throw std::bad_alloc(); }, kNoDeadline),
        std::bad_alloc);
    thrown = true;
    Gate gate;
    gate.open();
    EXPECT_TRUE(gate.wait(waits));  // and the coroutine waits as before
  });
  EXPECT_TRUE(thrown);
}

TEST(LoopWaitsTest, AWaitEndsAtItsDeadlineWhileOthersRun) {
  int others = 0;
  boost::asio::io_context loop;
  Gate gate;
  spawnCoroutine(loop, [&](Yield yield) {
    LoopWaits waits(yield);
    EXPECT_EQ(gate.await(waits, Clock::now() + 20ms), WaitEnd::kTimedOut);
    EXPECT_EQ(others, 1);  // the loop went on with the other coroutine meanwhile
  });
  spawnCoroutine(loop, [&](Yield) { ++others; });
  loop.run();
}

TEST(LoopWaitsTest, ADescriptorWaitEndsOnInputOrDeadlineAndLeavesItOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  runCoroutine([&](boost::asio::io_context&, LoopWaits& waits) {
    EXPECT_FALSE(waits.waitFd(fds[0], FdEvent::kReadable, Clock::now() + 10ms));
    std::thread writer([&] { EXPECT_EQ(::write(fds[1], "x", 1), 1); });
    EXPECT_TRUE(waits.waitFd(fds[0], FdEvent::kReadable, Clock::now() + 10s));
    writer.join();
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);  // still open: the wait never closes it
  });
  ::close(fds[0]);
  ::close(fds[1]);
}

// A connected TCP pair on loopback: what the server's socket shows after the client does each
// of the things a client does when it leaves, read or unread bytes waiting or not.
TEST(ClientStateTest, TheServerSocketShowsHowTheClientLeft) {
  struct Case {
    const char* name;
    bool unreadRequest;  // the client sent bytes the server has not read
    int how;             // 0: stays; 1: shutdown(SHUT_WR); 2: close (FIN); 3: close with RST
    ClientState expected;
  };
  const Case cases[] = {
      {"connected", false, 0, ClientState::kConnected},
      {"connected, a request unread", true, 0, ClientState::kConnected},
      {"half-closed", false, 1, ClientState::kHalfClosed},
      {"half-closed after a request still unread", true, 1, ClientState::kHalfClosed},
      {"closed", true, 2, ClientState::kHalfClosed},  // a FIN looks the same until we write
      {"reset", false, 3, ClientState::kGone},
      {"reset after a request", true, 3, ClientState::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pair pair = connectedPair();
    const int client = pair.client;
    const int server = pair.server;
    ASSERT_GE(server, 0);
    if (c.unreadRequest) {
      ASSERT_EQ(::write(client, "GET / HTTP/1.1\r\n\r\n", 18), 18);
    }
    bool closed = false;
    if (c.how == 1) ::shutdown(client, SHUT_WR);
    if (c.how == 3) {
      const linger abort{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (c.how >= 2) closed = ::close(client) == 0;
    // Loopback delivers at once, but give the segment a moment to be processed anyway.
    ClientState seen = socketClientState(server);
    for (int i = 0; i < 100 && seen != c.expected; ++i) {
      std::this_thread::sleep_for(1ms);
      seen = socketClientState(server);
    }
    EXPECT_EQ(seen, c.expected);
    if (!closed) ::close(client);
    ::close(server);
  }
}

// What ends a watched wait while the client, on another thread, does what a leaving (or
// staying) client does 20 ms into it; and what a second wait of the same request sees.
TEST(LoopWaitsTest, AWatchedWaitEndsWhenTheClientLeaves) {
  enum class Act { kNothing, kSend, kHalfClose, kReset, kOpen };
  struct Case {
    const char* name;
    Act act;
    WaitEnd first;
    WaitEnd second;  // a later wait in the same request, 50 ms long
  };
  const Case cases[] = {
      {"nothing: the deadline", Act::kNothing, WaitEnd::kTimedOut, WaitEnd::kTimedOut},
      {"the gate opens", Act::kOpen, WaitEnd::kDone, WaitEnd::kDone},
      // Bytes the request has not read keep the socket readable: from then on only a reset
      // ends a wait, and the bytes stay for the request.
      {"bytes sent", Act::kSend, WaitEnd::kTimedOut, WaitEnd::kTimedOut},
      {"half-closed: once", Act::kHalfClose, WaitEnd::kClientLeft, WaitEnd::kTimedOut},
      {"reset", Act::kReset, WaitEnd::kClientLeft, WaitEnd::kClientLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = connectedPair();
    boost::asio::io_context loop;
    ClientSocket socket(loop);
    socket.assign(boost::asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), pair.server);
    spawnCoroutine(loop, [&](Yield yield) {
      LoopWaits waits(yield, &socket);
      waits.startRequest(Clock::now());
      Gate gate;
      std::thread client([&] {
        std::this_thread::sleep_for(20ms);
        switch (c.act) {
          case Act::kNothing: break;
          case Act::kSend: EXPECT_EQ(::write(pair.client, "x", 1), 1); break;
          case Act::kHalfClose: ::shutdown(pair.client, SHUT_WR); break;
          case Act::kReset:
            resetConnection(pair.client);
            pair.client = -1;
            break;
          case Act::kOpen: gate.open(); break;
        }
      });
      const auto started = Clock::now();
      EXPECT_EQ(gate.await(waits, started + 300ms, /*watch=*/true), c.first);
      if (c.first != WaitEnd::kTimedOut) {
        EXPECT_LT(Clock::now() - started, 250ms);
      }
      client.join();
      EXPECT_EQ(gate.await(waits, Clock::now() + 50ms, /*watch=*/true), c.second);
      if (c.act == Act::kSend) {
        char byte = 0;
        EXPECT_EQ(::recv(pair.server, &byte, 1, MSG_DONTWAIT), 1);  // still there to read
      }
      // Ends with no watch left on the socket.
      EXPECT_FALSE(Gate().wait(waits, Clock::now() + 1ms));
    });
    loop.run();
    if (pair.client >= 0) ::close(pair.client);
  }
}

}  // namespace
}  // namespace flagvault::runtime
