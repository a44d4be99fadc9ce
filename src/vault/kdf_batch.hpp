#pragma once
// Key derivations of concurrent requests computed together. A request that needs a key joins
// whatever derivations are waiting or being computed at that moment. While fewer threads
// compute than there are cores, the requester computes itself, on its own thread and at once: a
// lone request runs the single chain, exactly as before. Computing runs in steps of a few
// hundred iterations; before each step the computing thread takes in the derivations waiting
// then, each starting from its first iteration beside the others' later ones, and runs all its
// chains with the kernel that fits their number (kdf_lanes.hpp). A derivation that finishes is
// handed to its owner at once; when the computing thread's own one finishes, it passes the
// chains still running to the owner of one of them and returns to its request. Nothing ever
// waits for a batch to fill; there is no timer and no thread of the batcher's own.
//
// The setting FLAGVAULT_KDF chooses the kernels: unset, empty or "auto" as above; "single" no
// batching at all (every request derives on its own thread at once); "sha2", "sha4" or "avx512"
// that kernel for every step, however many chains run. It is read before main() runs: an
// unknown value, or a kernel this CPU lacks, stops the process with exit status 2 and a line on
// standard error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// With `chains` chains to run (at least one), the kernel of the next call and how many of them
// it takes; the rest go to further calls. Auto: one on the single chain, two on two SHA
// chains, three to eight four at a time on four SHA chains, nine and more sixteen at a time
// in AVX-512 (the break-even kdf_bench measures), each only where the CPU runs it.
struct KdfStep {
  KdfKernel kernel;
  std::size_t take;
};
KdfStep kdfStep(KdfChoice choice, std::size_t chains);

// One derivation: its owner fills `credentials`; a computing thread writes `text`.
struct KdfJob {
  std::string_view credentials;
  KeyText text{};
};

struct KdfBatcherOptions {
  unsigned computers = 1;               // threads that compute at once (at least one): the cores
  KdfChoice choice = KdfChoice::kAuto;  // the kernels, as kdfStep chooses them
  std::uint32_t stepIterations = 256;   // iterations between two looks at what waits (>= 1)
  // Called by the computing thread before each step with the number of chains it runs; for
  // tests, which hold a step here to make requests arrive in the middle of a computation.
  std::function<void(std::size_t chains)> beforeStep;
  // Called by a waiting thread woken while its job is not done yet, before it takes the lock
  // to look again; for tests, which hold it here while its job is finished by another thread.
  std::function<void()> beforeLookingAgain;
};

// Derivations waiting and the threads computing them. Any thread may call derive(); it blocks
// until its job is done, computing on the calling thread or waiting on a condition variable.
class KdfBatcher {
 public:
  explicit KdfBatcher(KdfBatcherOptions options);
  ~KdfBatcher();
  KdfBatcher(const KdfBatcher&) = delete;
  KdfBatcher& operator=(const KdfBatcher&) = delete;

  // Fills job.text with the encryption key text of job.credentials. The job and its
  // credentials must stay untouched until this returns.
  void derive(KdfJob& job);

  // How many derivations wait for a computing thread at this moment.
  std::size_t waiting() const;

 private:
  struct Waiter;
  struct Lanes;

  // The calling thread's waiter, the same for every batcher and every call.
  static Waiter& threadWaiter();

  // The rest with the lock held.
  void enqueue(Waiter& w);
  void unlink(Waiter& w);
  // With a computing place counted for the caller, whose own job is first in `lanes`: computes
  // until that job is done. Returns with the lock held and the waiter, if any, that the caller
  // must signal once it has let go of the lock: the heir of the running chains, or the first
  // waiting job when a place has come free.
  Waiter* compute(std::unique_lock<std::mutex>& lock, Waiter& me, std::unique_ptr<Lanes> lanes);
  // Takes the waiting jobs that fit into `lanes`, oldest first; returns how many.
  std::size_t takeWaiting(Lanes& lanes);
  // The first waiting job when a place is free for its thread to compute, else null.
  Waiter* idleComputer();

  const KdfBatcherOptions options_;
  mutable std::mutex mutex_;
  Waiter* first_ = nullptr;  // waiting jobs, oldest first
  Waiter* last_ = nullptr;
  std::size_t waiting_ = 0;
  unsigned computing_ = 0;
};

// The encryption key text of `credentials`, as deriveKeyText computes it, through the process's
// batcher with the choice of FLAGVAULT_KDF and one computing thread per core the process may
// run on. Thread-safe; blocks until the text is ready.
std::string deriveKeyTextBatched(std::string_view credentials);

}  // namespace flagvault::vault
