// Cost of one key derivation against its floor, 8192 SHA-256 compressions (two per iteration),
// and against OpenSSL's own PBKDF2, and what each multi-lane kernel gives against the single
// chain, all measured in the same run. Absolute times on a shared machine mean little; the
// ratios printed at the end are the figures to keep.

// The floor calls the bare compression function, deprecated in OpenSSL 3 but still shipped;
// the mark must be silenced before the first OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/constants.hpp"
#include "vault/kdf.hpp"
#include "vault/kdf_batch.hpp"
#include "vault/kdf_lanes.hpp"

namespace {

constexpr std::string_view kCredentials = "benchmark-user:correct horse battery staple";
constexpr std::string_view kSalt = "flagvault";

void BM_DeriveKeyText(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = flagvault::vault::deriveKeyText(kCredentials);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DeriveKeyText);

void BM_CompressionFloor(benchmark::State& state) {
  std::array<unsigned char, SHA256_CBLOCK> block{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 2 * flagvault::constants::kKdfIterations; ++i) {
      SHA256_Transform(&ctx, block.data());
    }
    benchmark::DoNotOptimize(ctx.h);
  }
}
BENCHMARK(BM_CompressionFloor);

void BM_OpenSslPbkdf2(benchmark::State& state) {
  std::array<unsigned char, 32> key{};
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kCredentials.data(), static_cast<int>(kCredentials.size()),
                      reinterpret_cast<const unsigned char*>(kSalt.data()),
                      static_cast<int>(kSalt.size()),
                      static_cast<int>(flagvault::constants::kKdfIterations), EVP_sha256(),
                      static_cast<int>(key.size()), key.data());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OpenSslPbkdf2);

// One call of a kernel with every lane filled: distinct credentials, as under load. A call costs
// the same however many lanes are filled, so the full call is what the ratios need.
void BM_Kernel(benchmark::State& state) {
  using flagvault::vault::KdfKernel;
  const auto kernel = static_cast<KdfKernel>(state.range(0));
  if (!flagvault::vault::cpuRunsKernel(kernel)) {
    state.SkipWithError("this CPU lacks the kernel");
    return;
  }
  const std::size_t lanes = flagvault::vault::laneCount(kernel);
  std::vector<std::string> owned;
  for (std::size_t i = 0; i < lanes; ++i) owned.push_back(std::string(kCredentials) + char('a' + i));
  const std::vector<std::string_view> credentials(owned.begin(), owned.end());
  std::vector<flagvault::vault::KeyText> texts(lanes);
  for (auto _ : state) {
    flagvault::vault::deriveKeyTextLanes(kernel, credentials, texts);
    benchmark::DoNotOptimize(texts.data());
  }
  state.SetLabel(std::string(flagvault::vault::kernelName(kernel)));
}
BENCHMARK(BM_Kernel)->DenseRange(0, static_cast<int>(flagvault::vault::kAllKdfKernels.size()) - 1);

// One request at a time through a batcher with a core to spare: what a lone request pays for
// the batcher (it computes its own chain at once, in steps).
void BM_LoneThroughBatcher(benchmark::State& state) {
  flagvault::vault::KdfBatcher batcher({2, flagvault::vault::KdfChoice::kAuto, 256, {}});
  for (auto _ : state) {
    flagvault::vault::KdfJob job{kCredentials, {}};
    batcher.derive(job);
    benchmark::DoNotOptimize(job.text);
  }
}
BENCHMARK(BM_LoneThroughBatcher);

// Threads deriving in a closed loop, as requests under load do: through one batcher with the
// automatic choice and one computing thread per core, or each thread on its own single chain, as
// before batching. Counted: derivations per second (wall time), and the steps by how many chains
// ran in them.
struct Computations {
  std::atomic<int> threads{0};  // the thread count of the benchmark running
  std::map<int, std::array<std::atomic<std::uint64_t>, flagvault::vault::kMaxKdfLanes + 1>> sizes;
  std::mutex mutex;  // guards `sizes` while a thread count's entry is made
};
Computations computations;

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

flagvault::vault::KdfBatcher& sharedBatcher() {
  using namespace flagvault::vault;
  static KdfBatcher* batcher = new KdfBatcher({cores(), KdfChoice::kAuto, 256, [](std::size_t n) {
                                                 auto& sizes = computations.sizes.at(computations.threads.load());
                                                 ++sizes[std::min(n, kMaxKdfLanes)];
                                               }});
  return *batcher;
}

void BM_Concurrent(benchmark::State& state) {
  const bool batched = state.range(0) == 1;
  if (state.thread_index() == 0) {
    std::lock_guard lock(computations.mutex);
    computations.sizes[state.threads()];
    computations.threads = state.threads();
  }
  const std::string credentials = std::string(kCredentials) + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (batched) {
      flagvault::vault::KdfJob job{credentials, {}};
      sharedBatcher().derive(job);
      benchmark::DoNotOptimize(job.text);
    } else {
      std::string text = flagvault::vault::deriveKeyText(credentials);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Concurrent)
    ->ArgName("batched")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime();

// Prints the usual table without colour codes (its lines are copied into notes) and keeps, per
// benchmark, the lowest CPU time per iteration over its repetitions: the least disturbed
// measurement on a shared machine.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  CapturingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const double perIteration = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (!run.run_name.threads.empty()) name += "/" + run.run_name.threads;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) {
        auto [it, inserted] = bestRate_.try_emplace(name, rate->second.value);
        if (!inserted) it->second = std::max(it->second, rate->second.value);
        continue;
      }
      auto [it, inserted] = best_.try_emplace(name, perIteration);
      if (!inserted) it->second = std::min(it->second, perIteration);
    }
  }

  double best(const std::string& name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

  // The highest items per second over the repetitions of a benchmark that counts them.
  double bestRate(const std::string& name) const {
    const auto it = bestRate_.find(name);
    return it == bestRate_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, double> bestRate_;
};

// Per kernel: derivations per second on one core, and the time until a call's derivations are
// all done, both against the single chain of the same call path; then, for each count of
// waiting derivations, the fastest way to compute them with these kernels.
void printKernelRatios(const CapturingReporter& reporter) {
  using flagvault::vault::KdfKernel;
  using flagvault::vault::kAllKdfKernels;
  std::map<KdfKernel, double> seconds;
  for (std::size_t k = 0; k < kAllKdfKernels.size(); ++k) {
    const double t = reporter.best("BM_Kernel/" + std::to_string(k));
    if (!std::isnan(t)) seconds[kAllKdfKernels[k]] = t;
  }
  if (!seconds.count(KdfKernel::kSingle)) return;
  const double single = seconds[KdfKernel::kSingle];
  std::printf("\nkernel (lanes): derivations per second per core / single chain, time until done / "
              "single chain\n");
  for (const auto& [kernel, t] : seconds) {
    const std::size_t lanes = flagvault::vault::laneCount(kernel);
    std::printf("  %-6s (%2zu): %.2f, %.2f (%.1f us)\n",
                std::string(flagvault::vault::kernelName(kernel)).c_str(), lanes,
                static_cast<double>(lanes) * single / t, t / single, t * 1e6);
  }
  // n waiting derivations: chunks of four on the SHA instructions (the last one on two or one
  // chains when that is faster), or one 16-lane call.
  const auto sha = [&](KdfKernel k) {
    return seconds.count(k) ? seconds[k] : std::numeric_limits<double>::infinity();
  };
  const double last[4] = {0, single, std::min(sha(KdfKernel::kSha2), sha(KdfKernel::kSha4)),
                          sha(KdfKernel::kSha4)};
  std::printf("waiting derivations: time until all are done / single chain, SHA chunks of four "
              "vs 16 lanes\n ");
  for (std::size_t n = 1; n <= flagvault::vault::kMaxKdfLanes; ++n) {
    const double chunks = static_cast<double>(n / 4) * sha(KdfKernel::kSha4) + last[n % 4];
    const double wide = seconds.count(KdfKernel::kAvx512) ? seconds[KdfKernel::kAvx512]
                                                          : std::numeric_limits<double>::infinity();
    std::printf(" %zu: %.2f/%.2f%s", n, chunks / single, wide / single, wide < chunks ? "*" : "");
  }
  std::printf("\n  (* the 16 lanes finish first)\n");
}

// Per thread count: derivations per second through the batcher and on separate single chains,
// against cores / single-chain time, and the share of jobs computed in calls of each size.
void printConcurrentRatios(const CapturingReporter& reporter, double single) {
  bool header = false;
  for (auto& [threads, sizes] : computations.sizes) {
    const std::string suffix = "/threads:" + std::to_string(threads);
    const double batched = reporter.bestRate("BM_Concurrent/batched:1" + suffix);
    const double separate = reporter.bestRate("BM_Concurrent/batched:0" + suffix);
    if (std::isnan(batched) || std::isnan(separate)) continue;
    if (!header) {
      std::printf("\nthreads deriving in a closed loop: derivations per second / (%u cores / "
                  "single chain), batched and on separate chains; share of chain steps by the "
                  "number of chains run together\n", cores());
      header = true;
    }
    const double floor = cores() / single;
    std::uint64_t jobs = 0;
    for (std::size_t n = 1; n < sizes.size(); ++n) jobs += n * sizes[n].load();
    std::printf("  %2d threads: batched %.2f, separate %.2f, batched / separate %.2f; chains:",
                threads, batched / floor, separate / floor, batched / separate);
    for (std::size_t n = 1; n < sizes.size(); ++n) {
      const std::uint64_t in = n * sizes[n].load();
      if (in > 0 && jobs > 0) std::printf(" %zu:%.0f%%", n, 100.0 * static_cast<double>(in) / jobs);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Unless the command line says otherwise: nine repetitions of each benchmark, run in random
  // interleaved order so that a burst of load from elsewhere falls on all three alike; the
  // ratios use the best repetition of each.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  for (std::string* flag : {&repetitions, &interleaving}) {
    const std::string_view name = std::string_view(*flag).substr(0, flag->find('='));
    if (std::none_of(args.begin() + 1, args.end(),
                     [name](const char* a) { return std::string_view(a).starts_with(name); })) {
      args.insert(args.begin() + 1, flag->data());
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double derivation = reporter.best("BM_DeriveKeyText");
  const double floor = reporter.best("BM_CompressionFloor");
  const double openssl = reporter.best("BM_OpenSslPbkdf2");
  std::printf("\nbest CPU time per call: derivation %.1f us, 8192 compressions %.1f us, "
              "OpenSSL PKCS5_PBKDF2_HMAC %.1f us\n",
              derivation * 1e6, floor * 1e6, openssl * 1e6);
  std::printf("derivation / 8192 compressions: %.2f (target <= 1.15)\n", derivation / floor);
  std::printf("derivation / OpenSSL PKCS5_PBKDF2_HMAC: %.2f\n", derivation / openssl);
  const double lone = reporter.best("BM_LoneThroughBatcher");
  if (!std::isnan(lone)) {
    std::printf("lone request through the batcher / derivation: %.3f (target <= 1.05)\n",
                lone / derivation);
  }
  printKernelRatios(reporter);
  printConcurrentRatios(reporter, derivation);
  return 0;
}
