#include "vault/kdf_batch.hpp"

#include <openssl/crypto.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace flagvault::vault {

// A thread's presence in a batcher while it derives. Computing threads signal a waiter after
// they let go of the lock: its owner may then return without taking the lock again, and a
// signal may come just after it has returned, so waiters are never freed (threadWaiter()).
struct KdfBatcher::Waiter {
  KdfJob* job = nullptr;
  std::atomic<std::uint32_t> signals{0};  // changes on every signal; its owner waits on it
  std::atomic<bool> done{false};          // job.text is written; set before the signal
  // Under the batcher's lock:
  Waiter* prev = nullptr;  // in the waiting list
  Waiter* next = nullptr;
  bool queued = false;                // in the waiting list
  std::unique_ptr<Lanes> handedOver;  // chains passed to this waiter's thread to go on with

  void signal() {
    signals.fetch_add(1, std::memory_order_release);
    signals.notify_one();
  }
};

// A computation in progress: chains [0, count) run, each with its owner and the iterations it
// has left. Slots from count on hold nothing of use (a kernel may compute on them anyway).
struct KdfBatcher::Lanes {
  std::array<Chain, kMaxKdfLanes> chains{};
  std::array<Waiter*, kMaxKdfLanes> owners{};
  std::array<std::uint32_t, kMaxKdfLanes> left{};
  std::size_t count = 0;

  ~Lanes() { OPENSSL_cleanse(chains.data(), sizeof chains); }

  // Moves the last chain into slot i and wipes the last slot.
  void remove(std::size_t i) {
    --count;
    chains[i] = chains[count];
    owners[i] = owners[count];
    left[i] = left[count];
    wipeChain(chains[count]);
    owners[count] = nullptr;
  }
};

namespace {

// Fewest chains for which one 16-lane call finishes before the same chains in calls of four
// SHA chains (kdf_bench: at eight, two calls of four finish first), or before single chains one
// after another on a CPU without the SHA instructions.
constexpr std::size_t kWideFrom = 9;
constexpr std::size_t kWideFromWithoutSha = 6;

KdfKernel kernelOf(KdfChoice choice) {
  switch (choice) {
    case KdfChoice::kSha2:
      return KdfKernel::kSha2;
    case KdfChoice::kSha4:
      return KdfKernel::kSha4;
    case KdfChoice::kAvx512:
      return KdfKernel::kAvx512;
    case KdfChoice::kAuto:
    case KdfChoice::kSingle:
      break;
  }
  return KdfKernel::kSingle;
}

KdfKernel autoKernel(std::size_t chains) {
  const bool sha = cpuRunsKernel(KdfKernel::kSha4);
  if (cpuRunsKernel(KdfKernel::kAvx512) && chains >= (sha ? kWideFrom : kWideFromWithoutSha)) {
    return KdfKernel::kAvx512;
  }
  if (!sha || chains == 1) return KdfKernel::kSingle;
  return chains == 2 ? KdfKernel::kSha2 : KdfKernel::kSha4;
}

// `count` iterations on every running chain, kdfStep's kernel for each group.
void runStep(KdfChoice choice, std::array<Chain, kMaxKdfLanes>& chains, std::size_t running,
             std::uint32_t count) {
  for (std::size_t first = 0; first < running;) {
    const KdfStep step = kdfStep(choice, running - first);
    // Groups start at multiples of their width, so a kernel's lanes stay inside the array.
    iterateChains(step.kernel, std::span(chains).subspan(first), count);
    first += step.take;
  }
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

KdfChoice choiceFromEnvironment() {
  const std::string name(kKdfVariable);
  const char* text = std::getenv(name.c_str());
  const std::optional<KdfChoice> choice = parseKdfChoice(text ? text : "");
  if (!choice) {
    std::fprintf(stderr,
                 "%s: unknown value \"%s\": choose one of \"auto\", \"single\", \"sha2\", "
                 "\"sha4\", \"avx512\"\n",
                 name.c_str(), text);
    std::exit(2);
  }
  if (!cpuRunsKernel(kernelOf(*choice))) {
    std::fprintf(stderr, "%s=%s: this CPU lacks the instructions of that kernel\n", name.c_str(),
                 text);
    std::exit(2);
  }
  return *choice;
}

// Read before main() runs, so that a wrong value stops the process at start-up, before it
// listens, and not at the first request.
const KdfChoice processChoice = choiceFromEnvironment();

}  // namespace

std::optional<KdfChoice> parseKdfChoice(std::string_view text) {
  if (text.empty() || text == "auto") return KdfChoice::kAuto;
  if (text == "single") return KdfChoice::kSingle;
  if (text == "sha2") return KdfChoice::kSha2;
  if (text == "sha4") return KdfChoice::kSha4;
  if (text == "avx512") return KdfChoice::kAvx512;
  return std::nullopt;
}

KdfStep kdfStep(KdfChoice choice, std::size_t chains) {
  const KdfKernel kernel = choice == KdfChoice::kAuto ? autoKernel(chains) : kernelOf(choice);
  return {kernel, std::clamp<std::size_t>(chains, 1, laneCount(kernel))};
}

KdfBatcher::KdfBatcher(KdfBatcherOptions options) : options_(std::move(options)) {}

KdfBatcher::~KdfBatcher() = default;

KdfBatcher::Waiter& KdfBatcher::threadWaiter() {
  // Waiters of threads that have ended, for the threads that start later, linked through
  // `next` (a spare waiter is in no waiting list), so that giving one back cannot fail.
  static auto* spareMutex = new std::mutex;
  static Waiter* spare = nullptr;
  struct Held {
    Waiter* waiter;
    Held() {
      std::lock_guard lock(*spareMutex);
      if (spare == nullptr) {
        waiter = new Waiter;  // may throw: nothing has changed yet
      } else {
        waiter = spare;
        spare = spare->next;
        waiter->next = nullptr;
      }
    }
    ~Held() {
      std::lock_guard lock(*spareMutex);
      waiter->next = spare;
      spare = waiter;
    }
  };
  thread_local Held held;
  return *held.waiter;
}

void KdfBatcher::derive(KdfJob& job) {
  // What can fail comes first: the thread's waiter, and the lanes it computes in should a core
  // be free. Nothing after this allocates, so a failure leaves the batcher as it was.
  Waiter& me = threadWaiter();
  auto lanes = std::make_unique<Lanes>();
  me.job = &job;
  me.done.store(false, std::memory_order_relaxed);
  std::unique_lock lock(mutex_);
  enqueue(me);
  for (;;) {
    Waiter* next = nullptr;
    if (me.handedOver) {
      next = compute(lock, me, std::move(me.handedOver));
    } else if (me.queued && computing_ < options_.computers) {
      // A core is free: compute at once, own job first. Alone, that is the single chain.
      ++computing_;
      unlink(me);
      lanes->owners[0] = &me;
      lanes->count = 1;
      next = compute(lock, me, std::move(lanes));
    } else {
      // `done` is set without the lock: its signal may have come while this thread, woken
      // for something else, was on its way here. A signal seen here shows the job's `done`.
      const std::uint32_t seen = me.signals.load(std::memory_order_acquire);
      if (me.done.load(std::memory_order_acquire)) return;
      lock.unlock();
      me.signals.wait(seen, std::memory_order_relaxed);
      if (me.done.load(std::memory_order_acquire)) return;
      if (options_.beforeLookingAgain) options_.beforeLookingAgain();
      lock.lock();
      continue;
    }
    // compute() returns once this thread's own job is done.
    lock.unlock();
    if (next != nullptr) next->signal();
    return;
  }
}

std::size_t KdfBatcher::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void KdfBatcher::enqueue(Waiter& w) {
  w.prev = last_;
  w.next = nullptr;
  (last_ ? last_->next : first_) = &w;
  last_ = &w;
  w.queued = true;
  ++waiting_;
}

void KdfBatcher::unlink(Waiter& w) {
  (w.prev ? w.prev->next : first_) = w.next;
  (w.next ? w.next->prev : last_) = w.prev;
  w.prev = w.next = nullptr;
  w.queued = false;
  --waiting_;
}

std::size_t KdfBatcher::takeWaiting(Lanes& lanes) {
  const std::size_t before = lanes.count;
  while (first_ != nullptr && lanes.count < kMaxKdfLanes) {
    Waiter* w = first_;
    unlink(*w);
    lanes.owners[lanes.count] = w;
    lanes.left[lanes.count] = 0;  // set when its chain starts
    ++lanes.count;
  }
  return lanes.count - before;
}

KdfBatcher::Waiter* KdfBatcher::compute(std::unique_lock<std::mutex>& lock, Waiter& me,
                                         std::unique_ptr<Lanes> lanes) {
  const Salt salt = serviceSalt();
  const std::string_view saltText(salt.data(), salt.size());
  // Chains that have not started yet: the owner's first, then those taken in.
  std::size_t unstarted = lanes->count;
  for (std::size_t i = 0; i < lanes->count; ++i) {
    if (lanes->left[i] != 0) --unstarted;
  }
  std::array<Waiter*, kMaxKdfLanes> finished;
  for (;;) {
    unstarted += takeWaiting(*lanes);
    // What is still waiting goes to another core if one is free.
    Waiter* computer = idleComputer();
    lock.unlock();
    if (computer != nullptr) computer->signal();

    for (std::size_t i = lanes->count - unstarted; i < lanes->count; ++i) {
      lanes->chains[i] = startChain(lanes->owners[i]->job->credentials, saltText, 1);
      lanes->left[i] = constants::kKdfIterations - 1;
    }
    unstarted = 0;
    if (options_.beforeStep) options_.beforeStep(lanes->count);
    std::uint32_t step = options_.stepIterations;
    for (std::size_t i = 0; i < lanes->count; ++i) step = std::min(step, lanes->left[i]);
    runStep(options_.choice, lanes->chains, lanes->count, step);

    // Finished chains leave the lanes; their owners, still waiting, get their texts.
    std::size_t nFinished = 0;
    bool mine = false;
    std::array<std::uint8_t, 32> key;
    for (std::size_t i = lanes->count; i-- > 0;) {
      lanes->left[i] -= step;
      if (lanes->left[i] != 0) continue;
      storeWords(lanes->chains[i].t, key.data());
      Waiter* owner = lanes->owners[i];
      owner->job->text = encodeKeyText(key);
      if (owner == &me) {
        mine = true;
      } else {
        finished[nFinished++] = owner;
      }
      lanes->remove(i);
    }
    OPENSSL_cleanse(key.data(), key.size());
    // An owner may return as soon as it sees `done`, without the lock: nothing of its job is
    // touched after this.
    for (std::size_t i = 0; i < nFinished; ++i) {
      finished[i]->done.store(true, std::memory_order_release);
      finished[i]->signal();
    }

    lock.lock();
    if (mine) break;
  }
  me.done.store(true, std::memory_order_relaxed);
  if (lanes->count > 0) {
    // Every owner of a running chain waits (a computing thread's own chain runs in its own
    // lanes), so one of them goes on with them, and the computing place passes with them: the
    // owner of the chain with the most iterations left, who will hand them on least soon.
    const auto youngest = std::max_element(lanes->left.begin(), lanes->left.begin() + lanes->count);
    Waiter* heir = lanes->owners[static_cast<std::size_t>(youngest - lanes->left.begin())];
    heir->handedOver = std::move(lanes);
    return heir;
  }
  --computing_;
  return idleComputer();
}

KdfBatcher::Waiter* KdfBatcher::idleComputer() {
  return first_ != nullptr && computing_ < options_.computers ? first_ : nullptr;
}

std::string deriveKeyTextBatched(std::string_view credentials) {
  if (processChoice == KdfChoice::kSingle) return deriveKeyText(credentials);
  // Lives as long as the process: threads may still be deriving when it ends.
  static KdfBatcher& batcher = *new KdfBatcher({usableCores(), processChoice, 256, {}, {}});
  KdfJob job{credentials, {}};
  batcher.derive(job);
  std::string text(job.text.data(), job.text.size());
  OPENSSL_cleanse(job.text.data(), job.text.size());
  return text;
}

}  // namespace flagvault::vault
