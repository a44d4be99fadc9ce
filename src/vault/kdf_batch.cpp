#include "vault/kdf_batch.hpp"

#include <openssl/crypto.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace flagvault::vault {

struct KdfBatcher::Waiter {
  KdfJob* job = nullptr;
  std::condition_variable wake;
  Waiter* next = nullptr;
  bool done = false;
};

namespace {

// Fewest waiting derivations for which one 16-lane call finishes before the same derivations in
// calls of four SHA chains (kdf_bench: at eight, two calls of four finish first), or before
// single chains one after another on a CPU without the SHA instructions.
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

KdfKernel autoKernel(std::size_t waiting) {
  const bool sha = cpuRunsKernel(KdfKernel::kSha4);
  if (cpuRunsKernel(KdfKernel::kAvx512) && waiting >= (sha ? kWideFrom : kWideFromWithoutSha)) {
    return KdfKernel::kAvx512;
  }
  if (!sha || waiting == 1) return KdfKernel::kSingle;
  return waiting == 2 ? KdfKernel::kSha2 : KdfKernel::kSha4;
}

// Each kernel call takes what kdfStep says for the jobs not yet done.
void computeJobs(KdfChoice choice, std::span<KdfJob* const> jobs) {
  std::array<std::string_view, kMaxKdfLanes> credentials;
  std::array<KeyText, kMaxKdfLanes> texts;
  for (std::size_t first = 0; first < jobs.size();) {
    const KdfStep step = kdfStep(choice, jobs.size() - first);
    for (std::size_t i = 0; i < step.take; ++i) credentials[i] = jobs[first + i]->credentials;
    deriveKeyTextLanes(step.kernel, std::span(credentials.data(), step.take),
                       std::span(texts.data(), step.take));
    for (std::size_t i = 0; i < step.take; ++i) jobs[first + i]->text = texts[i];
    first += step.take;
  }
  OPENSSL_cleanse(texts.data(), sizeof texts);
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
  const char* text = std::getenv(std::string(kKdfVariable).c_str());
  const std::optional<KdfChoice> choice = parseKdfChoice(text ? text : "");
  if (!choice) {
    std::fprintf(stderr,
                 "%s: unknown value \"%s\": choose one of \"auto\", \"single\", \"sha2\", "
                 "\"sha4\", \"avx512\"\n",
                 std::string(kKdfVariable).c_str(), text);
    std::exit(2);
  }
  const KdfKernel forced = kernelOf(*choice);
  if (!cpuRunsKernel(forced)) {
    std::fprintf(stderr, "%s=%s: this CPU lacks the instructions of that kernel\n",
                 std::string(kKdfVariable).c_str(), text);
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

KdfStep kdfStep(KdfChoice choice, std::size_t waiting) {
  const KdfKernel kernel = choice == KdfChoice::kAuto ? autoKernel(waiting) : kernelOf(choice);
  return {kernel, std::clamp<std::size_t>(waiting, 1, laneCount(kernel))};
}

KdfWork kdfWork(KdfChoice choice) {
  return {[choice](std::size_t waiting) { return kdfStep(choice, waiting).take; },
          [choice](std::span<KdfJob* const> jobs) { computeJobs(choice, jobs); }};
}

KdfBatcher::KdfBatcher(unsigned computers, KdfWork work)
    : computers_(std::max(1u, computers)), work_(std::move(work)) {}

void KdfBatcher::derive(KdfJob& job) {
  Waiter me;
  me.job = &job;
  std::unique_lock lock(mutex_);
  if (first_ == nullptr && computing_ < computers_) {
    // Nothing waits and a core is free: compute at once, on this thread.
    ++computing_;
    lock.unlock();
    KdfJob* const jobs[] = {&job};
    work_.compute(jobs);
    lock.lock();
    --computing_;
    wakeComputerIfIdle();
    return;
  }
  (last_ ? last_->next : first_) = &me;
  last_ = &me;
  ++waiting_;
  while (!me.done) {
    if (first_ != nullptr && computing_ < computers_) {
      ++computing_;
      computeWaiting(lock);
    } else {
      me.wake.wait(lock);
    }
  }
}

std::size_t KdfBatcher::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void KdfBatcher::computeWaiting(std::unique_lock<std::mutex>& lock) {
  const std::size_t n = std::clamp<std::size_t>(work_.take(waiting_), 1, kMaxKdfLanes);
  std::array<Waiter*, kMaxKdfLanes> taken;
  std::array<KdfJob*, kMaxKdfLanes> jobs;
  std::size_t count = 0;
  for (; count < n && first_ != nullptr; ++count) {
    taken[count] = first_;
    jobs[count] = first_->job;
    first_ = first_->next;
  }
  if (first_ == nullptr) last_ = nullptr;
  waiting_ -= count;
  // What is left goes to another core if one is free.
  wakeComputerIfIdle();
  lock.unlock();

  work_.compute(std::span(jobs.data(), count));

  lock.lock();
  for (std::size_t i = 0; i < count; ++i) {
    // The owner may return as soon as it sees `done`: nothing of it is touched after this.
    taken[i]->done = true;
    taken[i]->wake.notify_one();
  }
  --computing_;
  wakeComputerIfIdle();
}

void KdfBatcher::wakeComputerIfIdle() {
  if (first_ != nullptr && computing_ < computers_) first_->wake.notify_one();
}

std::string deriveKeyTextBatched(std::string_view credentials) {
  if (processChoice == KdfChoice::kSingle) return deriveKeyText(credentials);
  // Lives as long as the process: threads may still be deriving when it ends.
  static KdfBatcher& batcher = *new KdfBatcher(usableCores(), kdfWork(processChoice));
  KdfJob job{credentials, {}};
  batcher.derive(job);
  std::string text(job.text.data(), job.text.size());
  OPENSSL_cleanse(job.text.data(), job.text.size());
  return text;
}

}  // namespace flagvault::vault
