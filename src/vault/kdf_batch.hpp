#pragma once
// Key derivations of concurrent requests computed together. A request that needs a key joins
// whatever derivations are waiting at that moment. While fewer threads compute than there are
// cores, the requester computes itself: it takes what is waiting (as many as one kernel call
// fits, kdf_lanes.hpp), hands each owner its key text and wakes it. A lone request computes its
// own key at once on the single chain; nothing ever waits for a batch to fill, and there is no
// timer and no thread of the batcher's own.
//
// The setting FLAGVAULT_KDF chooses the kernels: unset, empty or "auto" as above; "single" no
// batching at all (every request derives on its own thread at once); "sha2", "sha4" or "avx512"
// that kernel for every derivation, however many wait. It is read before main() runs: an
// unknown value, or a kernel this CPU lacks, stops the process with exit status 2 and a line on
// standard error.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vault/kdf.hpp"
#include "vault/kdf_lanes.hpp"

namespace flagvault::vault {

// The environment variable that chooses the kernels.
inline constexpr std::string_view kKdfVariable = "FLAGVAULT_KDF";

enum class KdfChoice { kAuto, kSingle, kSha2, kSha4, kAvx512 };

// "" and "auto", "single", "sha2", "sha4", "avx512"; nullopt for anything else.
std::optional<KdfChoice> parseKdfChoice(std::string_view text);

// With `waiting` derivations waiting (at least one), the kernel the next computation uses and
// how many of them it takes. Auto: one on the single chain, two on two SHA chains, three to
// eight four at a time on four SHA chains, nine and more sixteen at a time in AVX-512 (from the
// break-even measured by kdf_bench), each only where the CPU runs it.
struct KdfStep {
  KdfKernel kernel;
  std::size_t take;
};
KdfStep kdfStep(KdfChoice choice, std::size_t waiting);

// One derivation: its owner fills `credentials`; a computer writes `text`.
struct KdfJob {
  std::string_view credentials;
  KeyText text{};
};

// What a computing thread does: how many of the waiting jobs it takes at once (at least one,
// at most `waiting`), and the derivation of those jobs.
struct KdfWork {
  std::function<std::size_t(std::size_t waiting)> take;
  std::function<void(std::span<KdfJob* const> jobs)> compute;
};

// The work for a choice: kdfStep's kernel, through deriveKeyTextLanes.
KdfWork kdfWork(KdfChoice choice);

// Jobs waiting and the threads computing them. Any thread may call derive(); it blocks until
// the job is done, computing on the calling thread or waiting on a condition variable.
class KdfBatcher {
 public:
  // `computers`: at most this many threads compute at once (at least one; the cores).
  KdfBatcher(unsigned computers, KdfWork work);
  KdfBatcher(const KdfBatcher&) = delete;
  KdfBatcher& operator=(const KdfBatcher&) = delete;

  // Fills job.text. The job and its credentials must stay untouched until this returns.
  void derive(KdfJob& job);

  // How many jobs wait for a computer at this moment.
  std::size_t waiting() const;

 private:
  struct Waiter;

  // With the lock held and a computer's place taken: takes jobs, computes them without the
  // lock, hands them out, gives the place back.
  void computeWaiting(std::unique_lock<std::mutex>& lock);
  // With the lock held: wakes the first waiter when a place is free for it to compute.
  void wakeComputerIfIdle();

  const unsigned computers_;
  const KdfWork work_;
  mutable std::mutex mutex_;
  Waiter* first_ = nullptr;  // waiting jobs, oldest first, linked through Waiter::next
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
  unsigned computing_ = 0;
};

// The encryption key text of `credentials`, as deriveKeyText computes it, through the process's
// batcher with the choice of FLAGVAULT_KDF and one computer per core the process may run on.
// Thread-safe; blocks until the text is ready.
std::string deriveKeyTextBatched(std::string_view credentials);

}  // namespace flagvault::vault
