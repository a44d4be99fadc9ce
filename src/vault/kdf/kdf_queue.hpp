#pragma once
// Key derivations of concurrent requests, computed together on fixed worker threads. A request
// queues its derivation and waits through its Waits (its coroutine gives its thread back); a
// worker writes the key text into the job and finishes its wait's handler. Each worker runs up
// to sixteen chains in steps of a few hundred iterations; before each step it takes in as many
// waiting jobs as it has free lanes, each starting from its first iteration beside the others'
// later ones, and runs all its chains with the kernel that fits their number (kdf_lanes.hpp).
// An idle worker stays awake a moment (200 us), then sleeps; a new job wakes one, so a lone job
// starts at once. Nothing ever waits for a batch to fill; there is no timer.
//
// Which waiting job goes next, and which go back uncomputed, the schedule decides
// (kdf_schedule.hpp): turns per client address, a lone job's fast lane beside another's backlog,
// newest first in a line that has stood `newestFirstAfter`, a client that finished sending
// behind every one still connected and a reset one's job dropped uncomputed, and with a queue
// target, a request that arrived longer than the target ago given back unanswered, at its
// submission or at the next look (at most a step later), so that it can be answered "busy" at
// once, if its client is still there to read it. The queue is the executor around it: the lock,
// the clock, the workers and their lanes. While a job waits behind others its owner watches the
// client (Waits::await): a reset or a FIN cancels its wait, which withdraws the job at once, so
// its descriptor closes when its client leaves, not at its turn; a job taken at once is not
// watched, and its half-closed client is answered. What an overload changes on the threads
// (the loops that submit stop preempting the workers, which offer their core every millisecond
// instead) is runtime/loops/cpu_policy.hpp's, driven by overloaded().
//
// The setting FLAGVAULT_KDF chooses the kernels: unset, empty or "auto" as above; "single" no
// batching (each worker computes one job at a time on the single chain); "sha2", "sha4" or
// "avx512" that kernel for every step, however many chains run.
//
// Thread-safety: every member of KdfQueue may be called from any thread, except runOneStep(),
// which one thread at a time calls on a queue without workers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/metrics.hpp"
#include "common/result.hpp"
#include "common/waits.hpp"
#include "runtime/loops/cpu_policy.hpp"
#include "runtime/sync/parked.hpp"
#include "vault/kdf/kdf.hpp"
#include "vault/kdf/kdf_lanes.hpp"
#include "vault/kdf/kdf_schedule.hpp"

namespace flagvault::vault {

// The environment variable that chooses the kernels.
inline constexpr std::string_view kKdfVariable = "FLAGVAULT_KDF";

enum class KdfChoice { kAuto, kSingle, kSha2, kSha4, kAvx512 };

// "" and "auto", "single", "sha2", "sha4", "avx512"; nullopt for anything else.
std::optional<KdfChoice> parseKdfChoice(std::string_view text);

// FLAGVAULT_KDF's value (null: unset) as a choice; an error naming the variable for an unknown
// value or a kernel this CPU lacks.
Result<KdfChoice> kdfSetting(const char* text);

// With `chains` chains to run (at least one), the kernel of the next call and how many of them
// it takes; the rest go to further calls. Auto: one on the single chain, two on two SHA
// chains, three to eight four at a time on four SHA chains, nine and more sixteen at a time
// in AVX-512 (the break-even kdf_bench measures), each only where the CPU runs it.
struct KdfStep {
  KdfKernel kernel;
  std::size_t take;
};
KdfStep kdfStep(KdfChoice choice, std::size_t chains);

// The environment variable of the queue target, in milliseconds.
inline constexpr std::string_view kQueueTargetVariable = "FLAGVAULT_QUEUE_TARGET_MS";
inline constexpr std::chrono::milliseconds kMaxQueueTarget{60000};

// FLAGVAULT_QUEUE_TARGET_MS's value (null or empty: none, 0) as a target from 1 ms to
// kMaxQueueTarget; an error naming the variable for anything else.
Result<std::chrono::milliseconds> queueTargetSetting(const char* text);

struct KdfQueueOptions {
  // Worker threads, started by the constructor. Zero: none, and runOneStep() computes.
  unsigned workers = 1;
  KdfChoice choice = KdfChoice::kAuto;  // the kernels, as kdfStep chooses them
  std::uint32_t stepIterations = 256;   // iterations between two looks at what waits (>= 1)
  // A job that has waited longer than this for a worker is given back uncomputed; 0: never.
  std::chrono::milliseconds queueTarget{0};
  // An address's line whose oldest job has waited this long is served newest first. A burst
  // that the workers clear within it keeps its order.
  std::chrono::milliseconds newestFirstAfter{100};
  // Jobs whose client finished sending that may wait at once (0: any number); past it, the one
  // that finished first is given back uncomputed, as if its connection had been reset.
  std::size_t departedLimit = 0;
  // Only a job that has waited this long has its client looked at when its turn comes: a
  // client rarely gives up within milliseconds, and looking costs a system call under the
  // queue's lock, so a queue that keeps up never looks at all.
  std::chrono::milliseconds lookAfter{10};
  // Where the queue counts (derivations by kernel, waits, shed and departed requests), which
  // must outlive it; none: a registry of its own that nobody reads.
  metrics::Registry* registry = nullptr;
};

class KdfQueue final : private KdfSchedule::Owners {
 public:
  // May throw std::bad_alloc or std::system_error (a thread that cannot start).
  explicit KdfQueue(KdfQueueOptions options);
  // Computes every job queued, then ends the workers. Without workers, every job must be done.
  ~KdfQueue();
  KdfQueue(const KdfQueue&) = delete;
  KdfQueue& operator=(const KdfQueue&) = delete;

  // The encryption key text of `credentials`, as deriveKeyText computes it, for a request of
  // the client at `peer` (any stable key for the client: its host address). Queues the job and
  // waits through `waits`, without deadline. The queue reads `credentials` in place and never
  // copies them; they stay the caller's. Nothing, with a queue target, when the request
  // arrived longer than the target ago: nothing was computed, and the request should be
  // answered "busy". Gives the request up (Waits::giveUp) when the client left while the job
  // waited or as its turn came, or was gone when it was shed (nothing computed either), and
  // may throw std::bad_alloc (a new address's line).
  std::optional<std::string> derive(Waits& waits, std::string_view peer,
                                    std::string_view credentials);

  // How many jobs wait for a worker at this moment.
  std::size_t waiting() const;

  // Whether, at the last look, the queue stood beyond what new requests should join: the
  // oldest waiting job had used half the queue target or more, or without a target had waited
  // 500 ms. Requests taken in now would only wait past the target, or until their clients give
  // up. Any thread, no lock.
  bool overloaded() const { return overloaded_.load(std::memory_order_relaxed); }

  // How long the worker that has been longest in its current step has been in it, as of
  // `now`; zero when every worker sleeps. A step takes milliseconds: a worker that has been in
  // one for seconds is stuck, which the watchdog tells systemd by staying silent.
  Clock::duration longestStep(Clock::time_point now) const;

  // For tests and tools, on a queue built with zero workers: one step of its one worker on the
  // calling thread. Takes in the waiting jobs that fit, runs every chain one step and hands the
  // finished jobs to their owners. Returns how many chains the step ran; 0 when there was
  // nothing to do (and always on a queue with workers).
  std::size_t runOneStep();

 private:
  struct Lanes;

  // One derivation, on its owner's stack. Its members change under the lock, except that the
  // owner reads `text` once `finished` is given (under the lock).
  struct Job : KdfSchedule::Entry {
    enum class State {
      kQueued,    // in the schedule
      kRunning,   // its chain runs in `lanes`
      kComputed,  // `text` written
      kShed,      // given back uncomputed: it waited past the queue target
      kGone,      // given back uncomputed: its client left
    };
    explicit Job(Waits& w) : waits(w) {}
    runtime::Parked finished;  // finished once `text` is written, or the job is given back
    Waits& waits;             // its owner's, asked what became of the client
    std::string_view credentials;
    State state = State::kQueued;
    KeyText text{};
    Lanes* lanes = nullptr;  // where its chain runs
  };

  // The schedule's questions about a job and news of it, under the lock.
  ClientState client(const KdfSchedule::Entry& entry) override;
  void givenBack(KdfSchedule::Entry& entry, KdfSchedule::GiveBack why) override;
  void putBehind(KdfSchedule::Entry& entry) override;

  // Without the lock: "busy" (nothing) for a job shed, or gives the request up when its client
  // has gone meanwhile, which nobody would read.
  std::optional<std::string> shed(Waits& waits) const;
  // Under the lock, as the owner's wait begins: pushes `job`, whose owner waits with
  // `handler`; whether the owner is to watch its client meanwhile.
  bool park(Job& job, std::string_view peer, Clock::time_point arrived, Clock::time_point now,
            WaitHandler& handler);
  // Under the lock: stores what overloaded() says as of `now`, and returns it.
  bool publishOverload(Clock::time_point now);
  // Under the lock. Lets go of a job whose owner stops waiting before it is done (its client
  // left): out of the schedule, or its chain runs on with nobody to hand the text to.
  void withdraw(Job& job);
  // With the lock held and nothing to take: waits a short while without sleeping for a job
  // (or the end); true when one came.
  bool awaitJobAwake(std::unique_lock<std::mutex>& lock);
  // A worker's life; it writes into `stepStarted` when its current step began (0: asleep).
  void work(std::atomic<Clock::rep>& stepStarted);

  // With the lock held. Takes waiting jobs into the free lanes, in the schedule's order, and
  // starts their chains (under the lock: a withdrawn job's credentials are never read).
  void takeWaiting(Lanes& lanes);
  // Runs one step of `lanes` without the lock and hands the finished jobs over. Returns with
  // the lock held.
  void computeStep(std::unique_lock<std::mutex>& lock, Lanes& lanes);

  struct Metrics;

  const KdfQueueOptions options_;
  std::unique_ptr<metrics::Registry> ownRegistry_;  // when options_ name none
  const std::unique_ptr<const Metrics> metrics_;
  const std::size_t laneLimit_;
  const runtime::OverloadPolicy overload_;
  mutable std::mutex mutex_;
  std::condition_variable jobArrived_;
  KdfSchedule schedule_;  // under the lock
  bool stopping_ = false;
  std::atomic<bool> overloaded_{false};  // the schedule's overloaded() at the last look
  std::unique_ptr<Lanes> driven_;  // runOneStep()'s lanes, on a queue without workers
  std::unique_ptr<std::atomic<Clock::rep>[]> stepStarted_;  // one per worker
  std::vector<std::thread> workers_;
};

}  // namespace flagvault::vault
