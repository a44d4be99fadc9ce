#include "frame/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/constants.hpp"
#include "frame/connection.hpp"
#include "frame/log.hpp"

namespace flagvault::frame {
namespace {

// Connection threads need little stack: nothing recurses on input.
constexpr std::size_t kThreadStackBytes = 512 * 1024;

std::string formatAddress(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

std::string listenerName(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return formatAddress(addr);
}

// Errors after which accepting again can succeed.
bool temporary(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN: case EPERM:
    case EPROTO: case ETIMEDOUT: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() >= 1000 && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

struct ConnectionStart {
  const Engine* engine;
  int fd;
  std::string remote;
};

void* connectionThread(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  serveConnection(*start->engine, start->fd, std::move(start->remote));
  return nullptr;
}

// Starts a detached thread for the connection; returns the errno when none can be started.
int startConnection(const Engine& engine, int fd, std::string remote) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  auto* start = new ConnectionStart{&engine, fd, std::move(remote)};
  pthread_t thread;
  int err = pthread_create(&thread, &attr, connectionThread, start);
  pthread_attr_destroy(&attr);
  if (err != 0) delete start;
  return err;
}

}  // namespace

Result<int> listenTcp(std::string_view address) {
  std::string text(address);
  std::string prefix = "listen tcp " + text + ": ";
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error{prefix + "missing port in address"};
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);

  // getaddrinfo would wrap a decimal port above 65535 around instead of refusing it.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Error{prefix + "invalid port"};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET6;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // No IPv6 on this system: listen on IPv4 alone.
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    return Error{prefix + "lookup tcp/" + port + ": " + lowerFirst(::gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);

  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && found->ai_family == AF_INET6) {
    hints.ai_family = AF_INET;
    addrinfo* v4 = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &v4) == 0) {
      guard.reset(v4);
      found = v4;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
  }
  if (fd < 0) return Error{prefix + "socket: " + systemMessage(errno)};
  int on = 1;
  int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return Error{prefix + "bind: " + systemMessage(err)};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Error{prefix + "listen: " + systemMessage(err)};
  }
  return fd;
}

Error serveListener(const Engine& engine, int listener) {
  const std::string name = listenerName(listener);
  std::chrono::milliseconds delay{0};
  auto backOff = [&](const std::string& what) {
    delay = delay.count() == 0 ? constants::kAcceptRetryFirst
                               : std::min(delay * 2, constants::kAcceptRetryMax);
    logError("http: Accept error: " + what + "; retrying in " + formatDelay(delay));
    std::this_thread::sleep_for(delay);
  };
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      std::string what = "accept tcp " + name + ": accept4: " + systemMessage(err);
      if (!temporary(err)) return Error{what};
      backOff(what);
      continue;
    }
    int err = startConnection(engine, fd, formatAddress(peer));
    if (err != 0) {
      ::close(fd);
      backOff("start connection thread: " + systemMessage(err));
      continue;
    }
    delay = std::chrono::milliseconds{0};
  }
}

}  // namespace flagvault::frame
