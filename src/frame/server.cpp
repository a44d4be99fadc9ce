#include "frame/server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "common/constants.hpp"
#include "frame/connection.hpp"
#include "frame/log.hpp"
#include "frame/polling.hpp"

namespace flagvault::frame {
namespace {

// Workers need little stack: nothing recurses on input.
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

// The place of one connection in the epoll set. Slots are reused but never freed, so an event
// that was already taken from the set when its connection ended still points at a slot; the
// generation it carries tells that it is stale.
struct Slot {
  // Generation (bits 3 and up), the peer's hang-up (bit 2) and the state (bits 0-1) change
  // together.
  static constexpr std::uint64_t kIdle = 0;     // waits in the set for input
  static constexpr std::uint64_t kBusy = 1;     // a thread is serving it
  static constexpr std::uint64_t kPending = 2;  // busy, and input arrived meanwhile
  static constexpr std::uint64_t kStateMask = 3;
  // The peer has ended its side: its end of input may already be waiting unannounced, since
  // an edge-triggered set reports it once, perhaps together with the last bytes.
  static constexpr std::uint64_t kHungUp = 4;
  static constexpr int kGenerationShift = 3;

  std::unique_ptr<Connection> connection;
  std::atomic<std::uint64_t> word{0};
  Slot* nextFree = nullptr;  // while unused

  std::uint64_t generation() const {
    return word.load(std::memory_order_relaxed) >> kGenerationShift;
  }
};

// Events carry the slot's address with the low 16 bits of its generation in the top bits,
// which user-space addresses leave free.
constexpr int kTagShift = 48;
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kTagShift) - 1;

std::uint64_t eventTag(Slot* slot, std::uint64_t generation) {
  return reinterpret_cast<std::uintptr_t>(slot) | ((generation & 0xFFFF) << kTagShift);
}

// Connections waiting for their next bytes, and requests waiting for their client (task.hpp),
// sit in one edge-triggered epoll set. A few threads hold polling places, one per core: each
// takes a batch of ready connections and serves what has arrived on each itself (or resumes
// the request that waited), so under load a thread goes from one ready connection to the next
// without sleeping and without re-arming anything. A thread about to compute or block for long
// (polling.hpp) gives its place, with the rest of its batch, to a spare thread, started if none
// is parked; when it is done with its connection it takes a free place again, or parks as a
// spare, and a spare left without a place for a while ends. An event that arrives while a
// connection is being served marks it pending, and its server tries again before it lets the
// connection go idle.
class Poller {
 public:
  Poller(int epfd, int places) : epfd_(epfd), places_(places) {}

  // Adds a newly accepted connection to the set. Returns the errno when it cannot be watched;
  // the connection is then closed.
  int watch(const Engine& engine, int fd, std::string remote) {
    Slot* slot = nullptr;
    try {
      slot = takeSlot();
      // A timer a waiting request sets for itself wakes it like the connection's own events.
      Task::Watch watchMore = [epfd = epfd_, tag = eventTag(slot, slot->generation())](int more) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = tag;
        return ::epoll_ctl(epfd, EPOLL_CTL_ADD, more, &ev) == 0;
      };
      slot->connection =
          std::make_unique<Connection>(engine, fd, std::move(remote), std::move(watchMore));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      if (slot != nullptr) releaseSlot(slot);
      return ENOMEM;
    }
    epoll_event ev{};
    // Writable too: a request waiting for its client to read its answer goes on then.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = eventTag(slot, slot->generation());
    // Publishes the connection to whichever thread takes its first event.
    slot->word.fetch_add(0, std::memory_order_release);
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = errno;
      endConnection(slot);
      return err;
    }
    return 0;
  }

  // Whether some thread holds a polling place or is about to take one.
  bool staffed() {
    std::lock_guard lock(mutex_);
    return polling_ > 0 || starting_ > 0 || spares_ > 0;
  }

  // Starts a detached thread that takes a free place or parks as a spare; returns the errno
  // when none can be started.
  int startThread() {
    {
      std::lock_guard lock(mutex_);
      ++starting_;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_t thread;
    int err = pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          static_cast<Poller*>(self)->run();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    if (err != 0) {
      std::lock_guard lock(mutex_);
      --starting_;
    }
    return err;
  }

  // The calling thread's place goes to a parked spare, or to a new thread, together with the
  // ready connections it took from the set and has not served yet.
  // False, and nothing changed, when no memory could be had for the hand-over: the thread then
  // keeps its place and its batch, and serves them once done with its connection.
  bool handOffPlace() {
    {
      std::lock_guard lock(mutex_);
      try {
        for (; batchNext < batchEnd; ++batchNext) handedOver_.push_back(batch[batchNext]);
      } catch (const std::bad_alloc&) {
        // The events moved so far are served by whoever polls next; the rest stay here.
        handedOverCount_.store(handedOver_.size(), std::memory_order_relaxed);
        return false;
      }
      handedOverCount_.store(handedOver_.size(), std::memory_order_relaxed);
      --polling_;
      if (spares_ > 0) {
        spareWake_.notify_one();
        return true;
      }
    }
    // If no thread can be started, the place stays free until this thread or another one
    // is done with its connection.
    (void)startThread();
    return true;
  }

  // Whether another thread is waiting for input in the set and this one has no ready
  // connections in hand: then a long computation here holds up nobody.
  bool othersPolling() const {
    return batchNext >= batchEnd && waiting_.load(std::memory_order_relaxed) > 0;
  }

  static thread_local Poller* current;
  static thread_local bool polling;
  // The events a polling thread took from the set in one call, served in turn.
  static constexpr int kBatch = 8;
  static thread_local epoll_event batch[kBatch];
  static thread_local int batchNext;
  static thread_local int batchEnd;

 private:
  void run() {
    current = this;
    {
      std::lock_guard lock(mutex_);
      --starting_;
    }
    for (;;) {
      if (!polling && !takePlace()) {
        // A spare without work for a while: a burst is over. Hand what its threads freed back
        // to the system, which the allocator does not do by itself for the arenas of threads.
        // One trim at a time: the spares of a big burst end together, and trims one after
        // another would keep them all alive, waiting for the allocator's locks.
        static std::atomic<bool> trimming{false};
        if (!trimming.exchange(true, std::memory_order_acquire)) {
          malloc_trim(0);
          trimming.store(false, std::memory_order_release);
        }
        return;
      }
      if (std::optional<epoll_event> event = nextReady()) onInput(*event);
    }
  }

  // Input arrived for the connection of `event`: serve it, unless it has ended since or
  // another thread is serving it, which is then told to read again.
  void onInput(const epoll_event& event) {
    const std::uint64_t tag = event.data.u64;
    auto* slot = reinterpret_cast<Slot*>(tag & kAddressMask);
    const std::uint64_t generation = tag >> kTagShift;
    const bool hungUp = (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    std::uint64_t word = slot->word.load(std::memory_order_acquire);
    for (;;) {
      if (((word >> Slot::kGenerationShift) & 0xFFFF) != generation) return;
      const std::uint64_t state = word & Slot::kStateMask;
      const std::uint64_t next = (word & ~Slot::kStateMask) | (hungUp ? Slot::kHungUp : 0) |
                                 (state == Slot::kIdle ? Slot::kBusy : Slot::kPending);
      if (slot->word.compare_exchange_weak(word, next, std::memory_order_acq_rel)) {
        if (state == Slot::kIdle) serve(slot);
        return;
      }
    }
  }

  void serve(Slot* slot) {
    for (;;) {
      const bool hungUp = (slot->word.load(std::memory_order_acquire) & Slot::kHungUp) != 0;
      if (slot->connection->serveAvailable(hungUp) == Connection::Progress::kFinished) {
        endConnection(slot);
        return;
      }
      std::uint64_t word = slot->word.load(std::memory_order_acquire);
      for (;;) {
        const bool pending = (word & Slot::kStateMask) == Slot::kPending;
        const std::uint64_t next =
            (word & ~Slot::kStateMask) | (pending ? Slot::kBusy : Slot::kIdle);
        if (slot->word.compare_exchange_weak(word, next, std::memory_order_acq_rel)) {
          if (!pending) return;
          break;  // read what arrived meanwhile
        }
      }
    }
  }

  // Closes the connection (which takes it out of the set) and makes its slot's events stale.
  void endConnection(Slot* slot) {
    slot->connection.reset();
    std::uint64_t word = slot->word.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = ((word >> Slot::kGenerationShift) + 1) << Slot::kGenerationShift | Slot::kIdle;
    } while (!slot->word.compare_exchange_weak(word, next, std::memory_order_acq_rel));
    releaseSlot(slot);
  }

  Slot* takeSlot() {
    {
      std::lock_guard lock(slotsMutex_);
      if (freeSlots_ != nullptr) {
        Slot* slot = freeSlots_;
        freeSlots_ = slot->nextFree;
        return slot;
      }
    }
    return new Slot;  // never freed: stale events may still point at it
  }

  void releaseSlot(Slot* slot) {
    std::lock_guard lock(slotsMutex_);
    slot->nextFree = freeSlots_;
    freeSlots_ = slot;
  }

  // The next connection with input: from this thread's batch, then from those handed over by
  // threads that gave up their place, then from the set, waiting for one.
  std::optional<epoll_event> nextReady() {
    if (batchNext < batchEnd) return batch[batchNext++];
    if (handedOverCount_.load(std::memory_order_relaxed) > 0) {
      std::lock_guard lock(mutex_);
      if (!handedOver_.empty()) {
        epoll_event event = handedOver_.front();
        handedOver_.pop_front();
        handedOverCount_.store(handedOver_.size(), std::memory_order_relaxed);
        return event;
      }
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
    int n = ::epoll_wait(epfd_, batch, kBatch, -1);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    // n < 0 is EINTR: the set itself cannot fail while the process lives.
    batchNext = 0;
    batchEnd = n > 0 ? n : 0;
    return std::nullopt;
  }

  // Takes a free place, waiting as a spare for one. False when none came in kSpareWait.
  bool takePlace() {
    std::unique_lock lock(mutex_);
    while (polling_ >= places_) {
      ++spares_;
      bool woken = spareWake_.wait_for(lock, kSpareWait) == std::cv_status::no_timeout;
      --spares_;
      if (!woken && polling_ >= places_) return false;
    }
    ++polling_;
    polling = true;
    return true;
  }

  static constexpr std::chrono::seconds kSpareWait{5};

  int epfd_;
  const int places_;
  std::mutex mutex_;
  std::condition_variable spareWake_;
  int polling_ = 0;   // threads holding a place
  int spares_ = 0;    // threads parked without one
  int starting_ = 0;  // threads started that have not yet run
  std::atomic<int> waiting_{0};  // threads in epoll_wait
  std::deque<epoll_event> handedOver_;
  std::atomic<std::size_t> handedOverCount_{0};  // handedOver_.size(), read without the lock

  std::mutex slotsMutex_;
  Slot* freeSlots_ = nullptr;
};

thread_local Poller* Poller::current = nullptr;
thread_local bool Poller::polling = false;
thread_local epoll_event Poller::batch[Poller::kBatch];
thread_local int Poller::batchNext = 0;
thread_local int Poller::batchEnd = 0;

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
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Error{"epoll_create1: " + systemMessage(errno)};
  // Lives as long as the process: threads may still be serving when serving ends.
  const int places = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto* poller = new Poller(epfd, places);
  for (int i = 0; i < places; ++i) (void)poller->startThread();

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
    bool owned = true;  // whether closing `fd` is still up to this loop
    try {
      // Places are filled as threads start and hand them over; with none left at all, start one.
      int err = poller->staffed() ? 0 : poller->startThread();
      if (err != 0) {
        ::close(fd);
        owned = false;
        backOff("start connection thread: " + systemMessage(err));
        continue;
      }
      std::string remote = formatAddress(peer);
      owned = false;  // watch() closes it when it cannot watch it
      if (err = poller->watch(engine, fd, std::move(remote)); err != 0) {
        backOff("watch connection: " + systemMessage(err));
        continue;
      }
      delay = std::chrono::milliseconds{0};
    } catch (const std::bad_alloc&) {
      // Memory ran out for a moment: this connection is lost, the listener goes on.
      if (owned) ::close(fd);
      std::this_thread::sleep_for(constants::kAcceptRetryFirst);
    }
  }
}

void handOffPollingIfAlone() {
  if (!Poller::polling || Poller::current->othersPolling()) return;
  Poller::polling = !Poller::current->handOffPlace();
}

}  // namespace flagvault::frame
