#include "vault/kdf/kdf_queue.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "common/metrics.hpp"
#include "common/scope_exit.hpp"
#include "runtime/loops/cores.hpp"
#include "vault/kdf/kdf_chain.hpp"

namespace flagvault::vault {

namespace {
// How long an idle worker stays awake for the next job before it sleeps.
constexpr std::chrono::microseconds kAwakeBeforeSleep{200};
}  // namespace

// One worker's chains: [0, count) run, each with the iterations it has left and the job it
// computes. Slots from count on hold nothing of use (a kernel may compute on them anyway).
// Only the worker that computes them changes them; `owners` and `count` change under the
// queue's lock, so that a job's owner can withdraw it.
struct KdfQueue::Lanes {
  std::array<Chain, kMaxKdfLanes> chains{};
  std::array<std::uint32_t, kMaxKdfLanes> left{};
  std::array<Job*, kMaxKdfLanes> owners{};  // null once withdrawn: the text goes nowhere
  // Chains computed whole in their first step, on the single chain beside the others.
  std::array<bool, kMaxKdfLanes> alone{};
  std::size_t count = 0;

  ~Lanes() { OPENSSL_cleanse(chains.data(), sizeof chains); }

  // Moves the last chain into slot i and wipes the last slot.
  void remove(std::size_t i) {
    --count;
    chains[i] = chains[count];
    owners[i] = owners[count];
    left[i] = left[count];
    alone[i] = alone[count];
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

// What each kernel computes, for the metrics: derivations (in fractions, as a chain may run
// its steps on several kernels) and the chains of each call.
struct KernelMetrics {
  explicit KernelMetrics(metrics::Registry& registry) {
    auto& derived = registry.counter(
        "flagvault_kdf_derivations_total",
        "Key derivations computed, by kernel; one whose steps ran on several kernels counts "
        "in parts.",
        {"kernel"});
    auto& batches = registry.histogram(
        "flagvault_kdf_batch_chains", "Chains one kernel call computed together, by kernel.",
        {"kernel"}, {1, 2, 3, 4, 6, 8, 12, 16});
    for (std::size_t k = 0; k < kAllKdfKernels.size(); ++k) {
      const std::string_view name = kernelName(kAllKdfKernels[k]);
      derivations[k] = &derived.with({name});
      chains[k] = &batches.with({name});
    }
  }

  void ran(KdfKernel kernel, std::size_t chainCount, std::uint32_t iterations) const {
    const auto k = static_cast<std::size_t>(kernel);
    derivations[k]->add(static_cast<double>(chainCount) * iterations / kKdfIterations);
    chains[k]->observe(static_cast<double>(chainCount));
  }

  // Chains started: their first iteration is computed alone, as each chain starts.
  void started(std::size_t chainCount) const {
    derivations[static_cast<std::size_t>(KdfKernel::kSingle)]->add(
        static_cast<double>(chainCount) / kKdfIterations);
  }

  metrics::Counter* derivations[kAllKdfKernels.size()];
  metrics::Histogram* chains[kAllKdfKernels.size()];
};

// `count` iterations on every running chain, kdfStep's kernel for each group.
void runChains(KdfChoice choice, std::array<Chain, kMaxKdfLanes>& chains, std::size_t running,
               std::uint32_t count, const KernelMetrics& counted) {
  for (std::size_t first = 0; first < running;) {
    const KdfStep step = kdfStep(choice, running - first);
    // Groups start at multiples of their width, so a kernel's lanes stay inside the array.
    iterateChains(step.kernel, std::span(chains).subspan(first), count);
    counted.ran(step.kernel, std::min(step.take, running - first), count);
    first += step.take;
  }
}

KdfScheduleOptions scheduleOptions(const KdfQueueOptions& options) {
  return {.queueTarget = options.queueTarget,
          .newestFirstAfter = options.newestFirstAfter,
          .departedLimit = options.departedLimit,
          .lookAfter = options.lookAfter,
          // A worker that computes one job at a time has no step to finish a chain within.
          .fastLane = options.choice == KdfChoice::kAuto};
}

}  // namespace

Result<KdfChoice> kdfSetting(const char* text) {
  const std::string value = text != nullptr ? text : "";
  const std::optional<KdfChoice> choice = parseKdfChoice(value);
  if (!choice) {
    return Error{std::string(kKdfVariable) + ": unknown value \"" + value +
                 "\": choose one of \"auto\", \"single\", \"sha2\", \"sha4\", \"avx512\""};
  }
  if (!cpuRunsKernel(kernelOf(*choice))) {
    return Error{std::string(kKdfVariable) + "=" + value +
                 ": this CPU lacks the instructions of that kernel"};
  }
  return *choice;
}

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

Result<std::chrono::milliseconds> queueTargetSetting(const char* text) {
  const std::string_view value = text != nullptr ? text : "";
  if (value.empty()) return std::chrono::milliseconds{0};
  const bool digits = value.size() <= 5 && value.find_first_not_of("0123456789") == value.npos;
  const std::chrono::milliseconds target(digits ? std::stoi(std::string(value)) : 0);
  if (!digits || target.count() < 1 || target > kMaxQueueTarget) {
    return Error{std::string(kQueueTargetVariable) + ": \"" + std::string(value) +
                 "\" is not a number of milliseconds from 1 to " +
                 std::to_string(kMaxQueueTarget.count())};
  }
  return target;
}

// Every series is made at once, at 0 or empty, for the alerts on them.
struct KdfQueue::Metrics {
  explicit Metrics(metrics::Registry& registry)
      : kernels(registry),
        shed(registry
                 .counter("flagvault_kdf_shed_total",
                          "Requests answered 503 without a derivation because they waited "
                          "longer than FLAGVAULT_QUEUE_TARGET_MS for a worker.",
                          {})
                 .with({})),
        departed(registry.counter(
            "flagvault_kdf_departed_total",
            "Requests whose client had left when their turn for a derivation came: put behind "
            "every request whose client waits (outcome behind: it finished sending, it may "
            "still read an answer), or dropped without computing (outcome dropped: its "
            "connection was reset, or too many that finished sending waited).",
            {"outcome"})),
        behind(departed.with({"behind"})),
        dropped(departed.with({"dropped"})),
        queueWait(registry
                      .histogram("flagvault_kdf_queue_wait_seconds",
                                 "Time a key derivation waited for a worker to take it.", {})
                      .with({})) {}

  KernelMetrics kernels;
  metrics::Counter& shed;
  metrics::CounterFamily& departed;
  metrics::Counter& behind;
  metrics::Counter& dropped;
  metrics::Histogram& queueWait;
};

KdfQueue::KdfQueue(KdfQueueOptions options)
    : options_(options),
      ownRegistry_(options.registry != nullptr ? nullptr
                                                : std::make_unique<metrics::Registry>()),
      metrics_(std::make_unique<Metrics>(options.registry != nullptr ? *options.registry
                                                                    : *ownRegistry_)),
      laneLimit_(options.choice == KdfChoice::kSingle ? 1 : kMaxKdfLanes),
      // Throughput first only where the target bounds every wait anyway.
      overload_(options.queueTarget.count() > 0),
      schedule_(scheduleOptions(options), *this) {
  if (options_.workers == 0) {
    driven_ = std::make_unique<Lanes>();
    return;
  }
  workers_.reserve(options_.workers);
  stepStarted_ = std::make_unique<std::atomic<Clock::rep>[]>(options_.workers);
  try {
    for (unsigned i = 0; i < options_.workers; ++i) {
      workers_.emplace_back([this, &started = stepStarted_[i]] { work(started); });
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws: end those that started.
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    jobArrived_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

KdfQueue::~KdfQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  jobArrived_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::optional<std::string> KdfQueue::derive(Waits& waits, std::string_view peer,
                                            std::string_view credentials) {
  Job job(waits);
  job.credentials = credentials;
  ScopeExit wipe([&] { OPENSSL_cleanse(job.text.data(), job.text.size()); });
  const Clock::time_point now = Clock::now();
  const Clock::time_point arrived = options_.queueTarget.count() > 0 ? waits.arrived() : now;
  // Past the target already: answered at once, without a wait.
  if (schedule_.overdue(arrived, now)) return shed(waits);
  bool overloaded = false;
  const WaitEnd end = waits.await([&](WaitHandler& handler) {
    bool watch = false;
    {
      std::lock_guard lock(mutex_);
      watch = park(job, peer, arrived, now, handler);
      overloaded = publishOverload(now);
    }
    jobArrived_.notify_one();
    // A system call, which may switch threads: not with the lock held.
    if (overload_.changesLoop(overloaded)) overload_.followOnLoop(overloaded);
    return watch;
  });
  if (end != WaitEnd::kDone) {
    // Only the client's departure cancels the wait: the job was withdrawn uncomputed.
    metrics_->dropped.add(1);
    waits.giveUp();
  }
  if (job.state == Job::State::kShed) return shed(waits);
  if (job.state == Job::State::kGone) waits.giveUp();
  return std::string(job.text.data(), job.text.size());
}

bool KdfQueue::park(Job& job, std::string_view peer, Clock::time_point arrived,
                    Clock::time_point now, WaitHandler& handler) {
  // First what may throw: no worker sees the job before the lock is let go.
  const bool pushed = schedule_.push(job, peer, arrived, now);
  job.finished.hold(std::move(handler));
  if (!pushed) {
    // Past the target as it was pushed (the caller looked a moment before).
    job.state = Job::State::kShed;
    job.finished.finish();
    return false;
  }
  job.finished.cancelBy(mutex_, [this, &job](runtime::Parked&) {
    withdraw(job);
    return true;
  });
  // Only a job with others waiting before it is likely to wait for long: its client is watched
  // meanwhile (a system call to begin the watch), a job taken at once is not.
  return schedule_.waiting() > 1;
}

std::optional<std::string> KdfQueue::shed(Waits& waits) const {
  // "Busy" goes only to a client still there to read it.
  if (waits.client() == ClientState::kGone) {
    metrics_->dropped.add(1);
    waits.giveUp();
  }
  metrics_->shed.add(1);
  return std::nullopt;
}

ClientState KdfQueue::client(const KdfSchedule::Entry& entry) {
  return static_cast<const Job&>(entry).waits.client();
}

void KdfQueue::givenBack(KdfSchedule::Entry& entry, KdfSchedule::GiveBack why) {
  Job& job = static_cast<Job&>(entry);
  job.state = why == KdfSchedule::GiveBack::kShed ? Job::State::kShed : Job::State::kGone;
  job.finished.finish();
  // A shed job is counted by its owner, which tells a 503 from a client already gone.
  if (why == KdfSchedule::GiveBack::kGone) metrics_->dropped.add(1);
}

void KdfQueue::putBehind(KdfSchedule::Entry&) { metrics_->behind.add(1); }

bool KdfQueue::publishOverload(Clock::time_point now) {
  const bool overloaded = schedule_.overloaded(now);
  overloaded_.store(overloaded, std::memory_order_relaxed);
  return overloaded;
}

std::size_t KdfQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return schedule_.waiting();
}

std::size_t KdfQueue::runOneStep() {
  if (!driven_) return 0;  // the workers compute
  std::unique_lock lock(mutex_);
  takeWaiting(*driven_);
  const std::size_t chains = driven_->count;
  if (chains > 0) computeStep(lock, *driven_);
  return chains;
}

void KdfQueue::withdraw(Job& job) {
  schedule_.withdraw(job);
  if (job.state == Job::State::kRunning) {
    Lanes& lanes = *job.lanes;
    for (std::size_t i = 0; i < lanes.count; ++i) {
      if (lanes.owners[i] == &job) lanes.owners[i] = nullptr;
    }
  }
  job.lanes = nullptr;
}

bool KdfQueue::awaitJobAwake(std::unique_lock<std::mutex>& lock) {
  const auto until = std::chrono::steady_clock::now() + kAwakeBeforeSleep;
  while (std::chrono::steady_clock::now() < until) {
    lock.unlock();
    for (int i = 0; i < 64; ++i) runtime::relaxCpu();
    lock.lock();
    if (schedule_.waiting() > 0 || stopping_) return true;
  }
  return false;
}

void KdfQueue::work(std::atomic<Clock::rep>& stepStarted) {
  runtime::runBehindTheLoops();
  runtime::nameThisThread("fv-kdf");
  Lanes lanes;  // outlives its jobs: the worker ends only with none running
  Clock::time_point lastYield = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    takeWaiting(lanes);
    if (lanes.count == 0) {
      if (stopping_) return;
      // A little while awake first: a client that waits for each answer sends its next
      // request within that time, and waking a sleeping thread costs tens of microseconds on
      // a virtual machine, a tenth of a derivation.
      if (awaitJobAwake(lock)) continue;
      stepStarted.store(0, std::memory_order_relaxed);  // asleep is not stuck
      jobArrived_.wait(lock);
      continue;
    }
    // What did not fit here goes to a worker that sleeps, if one does.
    if (schedule_.waiting() > 0) jobArrived_.notify_one();
    stepStarted.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    computeStep(lock, lanes);
    const Clock::time_point now = Clock::now();
    if (overload_.yieldDue(schedule_.overloaded(now), lastYield, now)) {
      lock.unlock();
      runtime::yieldCore();
      lock.lock();
      lastYield = Clock::now();
    }
  }
}

Clock::duration KdfQueue::longestStep(Clock::time_point now) const {
  Clock::duration longest{0};
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const Clock::rep started = stepStarted_[i].load(std::memory_order_relaxed);
    if (started != 0) {
      longest = std::max(longest, now - Clock::time_point(Clock::duration(started)));
    }
  }
  return longest;
}

void KdfQueue::takeWaiting(Lanes& lanes) {
  if (schedule_.waiting() == 0) {
    overloaded_.store(false, std::memory_order_relaxed);
    return;
  }
  const Clock::time_point now = Clock::now();
  schedule_.shed(now);
  publishOverload(now);
  if (lanes.count >= laneLimit_) return;
  const Salt salt = serviceSalt();
  const std::string_view saltText(salt.data(), salt.size());
  const std::size_t before = lanes.count;
  while (lanes.count < laneLimit_) {
    const KdfSchedule::Turn turn = schedule_.next(now);
    if (turn.entry == nullptr) break;
    Job& job = static_cast<Job&>(*turn.entry);
    const std::size_t i = lanes.count++;
    lanes.chains[i] = startChain(job.credentials, saltText, 1);
    lanes.left[i] = kKdfIterations - 1;
    lanes.owners[i] = &job;
    lanes.alone[i] = turn.alone;
    metrics_->queueWait.observe(std::chrono::duration<double>(now - job.pushed()).count());
    job.state = Job::State::kRunning;
    job.lanes = &lanes;
  }
  metrics_->kernels.started(lanes.count - before);
}

void KdfQueue::computeStep(std::unique_lock<std::mutex>& lock, Lanes& lanes) {
  const std::size_t running = lanes.count;
  lock.unlock();
  std::uint32_t step = options_.stepIterations;
  for (std::size_t i = 0; i < running; ++i) step = std::min(step, lanes.left[i]);
  runChains(options_.choice, lanes.chains, running, step, metrics_->kernels);
  for (std::size_t i = 0; i < running; ++i) {
    if (lanes.alone[i] && lanes.left[i] > step) {
      iterateSingleChain(lanes.chains[i], lanes.left[i] - step);
      metrics_->kernels.ran(KdfKernel::kSingle, 1, lanes.left[i] - step);
      lanes.left[i] = step;
    }
    lanes.left[i] -= step;
  }

  // Finished chains leave the lanes, and their jobs get their texts, under the lock: an owner
  // looks at its job only under it, so it finds the job either untouched or done.
  std::array<std::uint8_t, 32> key;
  lock.lock();
  for (std::size_t i = lanes.count; i-- > 0;) {
    if (lanes.left[i] != 0) continue;
    if (Job* job = lanes.owners[i]) {
      storeWords(lanes.chains[i].t, key.data());
      job->text = encodeKeyText(key);
      job->state = Job::State::kComputed;
      job->lanes = nullptr;
      job->finished.finish();
    }
    lanes.remove(i);
  }
  OPENSSL_cleanse(key.data(), key.size());
}

}  // namespace flagvault::vault
