#include "frame/io/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/console.hpp"
#include "frame/io/connection.hpp"
#include "runtime/loops/coroutine.hpp"

namespace flagvault::frame {
namespace {

using runtime::EventLoops;
using runtime::spawnCoroutine;
using runtime::Yield;

// Accept-error back-off: first delay and ceiling.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};
// Connections a loop may have been handed and not yet taken up before accepting waits for it,
// and how long accepting then waits before it looks again (also while the service holds it).
constexpr std::size_t kMaxHandedOver = 64;
constexpr std::chrono::microseconds kHoldPause{500};

// An IPv6 host is bracketed so that the last colon marks the port: ::1 with port 8080 gives
// "[::1]:8080". A family other than IPv4 or IPv6 gives an empty string.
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

// Only whole seconds are shortened: 1000 gives "1s", while 640 gives "640ms" and 1500 gives
// "1500ms".
std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() >= 1000 && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

std::string localAddress(int fd) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return "";
  return formatAddress(own);
}

Result<int> listenTcp(std::string_view address, int backlog) {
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
  if (::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    return Error{prefix + "listen: " + systemMessage(err)};
  }
  return fd;
}

// Brackets are dropped from the result: "[::1]:8080" becomes "::1:8080", which listenTcp() splits
// at the last colon again. ":8080" keeps its empty host.
std::optional<std::string> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(std::string(port));
  if (number == 0 || number > 65535) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    // At least one character must stand between the brackets; otherwise "[]" would turn into the
    // empty host, which means every interface.
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != host.npos ||
             (host.find(':') != host.npos)) {
    return std::nullopt;  // an IPv6 address takes brackets, so that its port stands apart
  }
  return std::string(host) + ":" + std::string(port);
}

// One listener's accepting: its socket, watched by the server's own loop.
struct Server::Accepting {
  Accepting(boost::asio::io_context& context, std::string address, Role r)
      : acceptor(context), pause(context), name(std::move(address)), role(r) {}
  ~Accepting() {
    boost::system::error_code ignored;
    (void)acceptor.release(ignored);  // the listener is the caller's
  }
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer pause;
  std::string name;
  Role role;
  bool closed = false;  // by stopListening
  std::chrono::milliseconds delay{0};
  // While the service holds accepting: when this hold began, and how many connections may be
  // taken in before the next one begins.
  Clock::time_point heldSince{};
  std::size_t letThrough = 0;
};

// A loop tells run()'s thread that a set has emptied by posting to the server's context; the
// last set to empty may do so while the server is being destroyed, so a post and the end of the
// context are kept apart by a mutex.
class Server::Drained {
 public:
  explicit Drained(boost::asio::io_context& context) : context_(&context) {}

  void post(const std::function<void()>& call) {
    std::lock_guard lock(mutex_);
    if (context_ != nullptr) boost::asio::post(*context_, call);
  }
  void close() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* context_;
};

Server::Server(EventLoops& loops)
    : loops_(loops), handedOver_(new std::atomic<std::size_t>[loops.size()]()),
      drained_(std::make_shared<Drained>(context_)) {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    serviceSets_.push_back(std::make_unique<Connections>());
    sideSets_.push_back(std::make_unique<Connections>());
  }
}

// The sets check that they are empty: the loops outlive the server, and a connection still on
// one would point into a set gone.
Server::~Server() { drained_->close(); }

// Also returns when context_ runs out of work, not only after stop().
void Server::run() { context_.run(); }

void Server::stop() { context_.stop(); }

void Server::stopListening(Role role, std::function<void()> drained) {
  for (auto& a : accepting_) {
    if (a->role != role || a->closed) continue;
    a->closed = true;
    boost::system::error_code ignored;
    a->acceptor.close(ignored);
    a->pause.cancel();
  }
  std::function<void()> emptied;
  if (drained) {
    emptied = [carrier = drained_, drained = std::move(drained)] { carrier->post(drained); };
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    boost::asio::post(loops_.at(i),
                      [set = sets(role)[i].get(), emptied] { set->stop(emptied); });
  }
}

void Server::closeIdle(Role role) {
  // Taken once, so that a loop which gets to its task late still applies the same limit.
  const Clock::time_point freshBefore = Clock::now() - kFreshConnection;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    boost::asio::post(loops_.at(i),
                      [set = sets(role)[i].get(), freshBefore] { set->closeIdle(freshBefore); });
  }
}

void Server::cut(Role role, std::function<void(std::size_t)> done) {
  // Each loop cuts its own; the last to finish reports the sum on this thread.
  struct Count {
    std::atomic<std::size_t> underWay{0};
    std::atomic<std::size_t> loopsLeft;
    std::function<void(std::size_t)> done;
  };
  auto count = std::make_shared<Count>();
  // Set before anything is posted; otherwise a fast loop could bring the count to zero too early.
  count->loopsLeft = loops_.size();
  count->done = std::move(done);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    boost::asio::post(loops_.at(i), [this, set = sets(role)[i].get(), count] {
      // Added before the decrement, so whichever loop reaches zero sees the full sum: three loops
      // cutting 2, 0 and 1 report 3.
      count->underWay += set->cut();
      if (--count->loopsLeft == 0) {
        boost::asio::post(context_, [count] { count->done(count->underWay.load()); });
      }
    });
  }
}

std::size_t Server::serving(Role role) const {
  std::size_t serving = 0;
  for (const auto& set : sets(role)) serving += set->serving();
  return serving;
}

std::size_t Server::open(Role role) const {
  std::size_t open = 0;
  for (const auto& set : sets(role)) open += set->open();
  return open;
}

Status Server::serve(const Engine& engine, int listener,
                     std::function<void(const Error&)> ended, Role role) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  // The socket's own address supplies both the name used in messages and the protocol family that
  // assign() needs.
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
    return Error{"getsockname: " + systemMessage(errno)};
  }
  auto accepting = std::make_unique<Accepting>(context_, formatAddress(own), role);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  error_code ec;
  accepting->acceptor.assign(own.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                             listener, ec);
  if (ec) return Error{"accept tcp " + accepting->name + ": " + systemMessage(ec.value())};
  // Stays valid as accepting_ grows, because the vector moves the pointers and not the records.
  Accepting& a = *accepting;
  accepting_.push_back(std::move(accepting));
  spawnCoroutine(context_, [this, &a, &engine, listener, ended = std::move(ended)](Yield yield) {
    if (std::optional<Error> error = acceptAll(engine, listener, a, yield)) ended(*error);
  });
  return Status::success();
}

bool Server::holding(Accepting& a) {
  if (a.role != Role::kService || !hold_ || !hold_()) {
    a.heldSince = Clock::time_point{};
    return false;
  }
  // A hold lasts `longestHold_` at most; then a batch goes through, a loop's worth, so that a
  // new client is never kept out for long by others' keep-alive connections (it is answered,
  // or told "busy"), and the next hold begins.
  const Clock::time_point now = Clock::now();
  if (a.letThrough > 0) {
    --a.letThrough;
    return false;
  }
  if (a.heldSince == Clock::time_point{}) a.heldSince = now;
  if (now - a.heldSince < longestHold_) return true;
  a.heldSince = now;
  a.letThrough = kMaxHandedOver - 1;
  return false;
}

std::optional<Error> Server::acceptAll(const Engine& engine, int listener, Accepting& a,
                                       const Yield& yield) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  for (;;) {
    if (a.closed) return std::nullopt;
    try {
      // The next loop has not yet taken up what it was handed, or the service asks for no
      // more for now: the listen queue holds the rest.
      if (handedOver_[next_ % loops_.size()].load(std::memory_order_relaxed) >= kMaxHandedOver ||
          holding(a)) {
        a.pause.expires_after(kHoldPause);
        error_code ignored;
        a.pause.async_wait(yield[ignored]);
        continue;
      }
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // Takes what has queued without a wait; waits on the listener through this loop only
      // when nothing has.
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      error_code failed;
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        a.acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, yield[failed]);
        if (!failed) continue;
      }
      if (fd < 0) {
        const int err = failed ? failed.value() : errno;
        if (a.closed) return std::nullopt;
        if (err == EINTR || err == ECONNABORTED) continue;
        std::string what = "accept tcp " + a.name + ": accept4: " + systemMessage(err);
        if (!temporary(err)) return Error{std::move(what)};
        a.delay = a.delay.count() == 0 ? kAcceptRetryFirst : std::min(a.delay * 2, kAcceptRetryMax);
        logError("http: Accept error: " + what + "; retrying in " + formatDelay(a.delay));
        a.pause.expires_after(a.delay);
        error_code ignored;
        a.pause.async_wait(yield[ignored]);
        continue;
      }
      a.delay = std::chrono::milliseconds{0};
      const std::size_t i = next_++ % loops_.size();
      asio::io_context& loop = loops_.at(i);
      try {
        handedOver_[i].fetch_add(1, std::memory_order_relaxed);
        asio::post(loop, [&engine, &loop, fd, remote = formatAddress(peer),
                          set = sets(a.role)[i].get(), family = int{peer.ss_family},
                          handed = &handedOver_[i]]() mutable {
          handed->fetch_sub(1, std::memory_order_relaxed);
          startConnection(engine, loop, fd, std::move(remote), set, family);
        });
      } catch (const std::bad_alloc&) {
        // Memory ran out for a moment: this connection is lost, the listener goes on.
        ::close(fd);
        logError("http: accept tcp " + a.name + ": out of memory: a connection is closed");
      }
    } catch (const std::bad_alloc&) {
      // Memory ran out for a moment (a log line, a connection's state): the listener goes
      // on after a pause on this thread, which only accepts.
      std::this_thread::sleep_for(kAcceptRetryFirst);
    }
  }
}

}  // namespace flagvault::frame
