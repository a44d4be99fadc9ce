// Cost of one key derivation against its floor, 8192 SHA-256 compressions (two per iteration),
// and against OpenSSL's own PBKDF2, and what each multi-lane kernel gives against the single
// chain, all measured in the same run. Absolute times on a shared machine mean little; the
// ratios printed at the end are the figures to keep.

// The floor calls the bare compression function, deprecated in OpenSSL 3 but still shipped;
// the mark must be silenced before the first OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/waits.hpp"
#include "vault/kdf/kdf.hpp"
#include "vault/kdf/kdf_lanes.hpp"
#include "vault/kdf/kdf_queue.hpp"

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
    for (std::uint32_t i = 0; i < 2 * flagvault::vault::kKdfIterations; ++i) {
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
                      static_cast<int>(flagvault::vault::kKdfIterations), EVP_sha256(),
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

// One request at a time through the queue, its worker asleep in between: what a lone request
// pays for the queue (the worker's wake-up, the steps, the hand-back). The work is on the
// worker, so wall time is the measure.
void BM_LoneThroughQueue(benchmark::State& state) {
  flagvault::vault::KdfQueue queue({1, flagvault::vault::KdfChoice::kAuto, 256});
  for (auto _ : state) {
    std::optional<std::string> text =
        queue.derive(flagvault::blockingWaits(), "192.0.2.1", kCredentials);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LoneThroughQueue)->UseRealTime();

// Prints the usual table without colour codes (its lines are copied into notes) and keeps, per
// benchmark, the lowest CPU time and the lowest wall time per iteration over its repetitions:
// the least disturbed measurements on a shared machine.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  CapturingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const double iterations = static_cast<double>(run.iterations);
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      keepLowest(best_, name, run.cpu_accumulated_time / iterations);
      keepLowest(bestWall_, name, run.real_accumulated_time / iterations);
    }
  }

  double best(const std::string& name) const { return find(best_, name); }
  double bestWall(const std::string& name) const { return find(bestWall_, name); }

 private:
  static void keepLowest(std::map<std::string, double>& times, const std::string& name, double t) {
    auto [it, inserted] = times.try_emplace(name, t);
    if (!inserted) it->second = std::min(it->second, t);
  }
  static double find(const std::map<std::string, double>& times, const std::string& name) {
    const auto it = times.find(name);
    return it == times.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

  std::map<std::string, double> best_;
  std::map<std::string, double> bestWall_;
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
  // n chains: calls of four on the SHA instructions (the last one on two or one chains when
  // that is faster), or one 16-lane call.
  const auto sha = [&](KdfKernel k) {
    return seconds.count(k) ? seconds[k] : std::numeric_limits<double>::infinity();
  };
  const double last[4] = {0, single, std::min(sha(KdfKernel::kSha2), sha(KdfKernel::kSha4)),
                          sha(KdfKernel::kSha4)};
  std::printf("n chains running together: time per iteration / single chain's, in calls of four "
              "SHA chains (the last of two or one) vs one 16-lane call\n ");
  for (std::size_t n = 1; n <= flagvault::vault::kMaxKdfLanes; ++n) {
    const double chunks = static_cast<double>(n / 4) * sha(KdfKernel::kSha4) + last[n % 4];
    const double wide = seconds.count(KdfKernel::kAvx512) ? seconds[KdfKernel::kAvx512]
                                                          : std::numeric_limits<double>::infinity();
    std::printf(" %zu: %.2f/%.2f%s", n, chunks / single, wide / single, wide < chunks ? "*" : "");
  }
  std::printf("\n  (* the 16 lanes finish first)\n");
}

// Threads deriving in a closed loop, as requests under load do, for a while: through one
// queue with the automatic choice and one worker per core (the threads, from four addresses,
// wait for their texts), or each thread on its own single chain, as before batching.
struct ClosedLoop {
  double perSecond = 0;         // derivations per second, wall time
  double cpuPerDerivation = 0;  // seconds of this process's CPU time per derivation
};

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

ClosedLoop runClosedLoop(int threads, bool batched, std::chrono::milliseconds length) {
  using namespace flagvault::vault;
  ClosedLoop result;
  KdfQueue queue({cores(), KdfChoice::kAuto, 256});
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> workers;
  const double cpu0 = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string credentials = std::string(kCredentials) + std::to_string(t);
      const std::string peer = "192.0.2." + std::to_string(t % 4);
      while (!stop.load(std::memory_order_relaxed)) {
        if (batched) {
          std::optional<std::string> text =
              queue.derive(flagvault::blockingWaits(), peer, credentials);
          benchmark::DoNotOptimize(text);
        } else {
          std::string text = deriveKeyText(credentials);
          benchmark::DoNotOptimize(text);
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double count = static_cast<double>(done.load());
  result.perSecond = count / seconds;
  result.cpuPerDerivation = (processCpuSeconds() - cpu0) / count;
  return result;
}

// Per thread count: batched and separate take turns in rounds of a second; printed are the
// median of the per-round ratios, the best rate of each against cores / single-chain time, and
// CPU time per derivation (which the machine's other load changes less).
void printClosedLoops(double single) {
  constexpr int kRounds = 5;
  const double floor = cores() / single;
  std::printf("\nthreads deriving in a closed loop, batched and on separate chains, %d rounds of "
              "1 s each: derivations per second / (%u cores / single chain), CPU per derivation "
              "/ single chain\n", kRounds, cores());
  for (const int threads : {1, 16, 64}) {
    std::vector<double> ratios;
    ClosedLoop bestBatched, bestSeparate;
    for (int round = 0; round < kRounds; ++round) {
      const ClosedLoop b = runClosedLoop(threads, true, std::chrono::seconds(1));
      const ClosedLoop s = runClosedLoop(threads, false, std::chrono::seconds(1));
      ratios.push_back(b.perSecond / s.perSecond);
      if (b.perSecond > bestBatched.perSecond) bestBatched = b;
      if (s.perSecond > bestSeparate.perSecond) bestSeparate = s;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  %2d threads: batched %.2f (CPU %.2f), separate %.2f (CPU %.2f); batched / "
                "separate %.2f, rounds %.2f to %.2f\n",
                threads, bestBatched.perSecond / floor, bestBatched.cpuPerDerivation / single,
                bestSeparate.perSecond / floor, bestSeparate.cpuPerDerivation / single,
                ratios[kRounds / 2], ratios.front(), ratios.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Unless the command line says otherwise: nine repetitions of each benchmark, run in random
  // interleaved order so that a burst of load from elsewhere falls on all three alike; the
  // ratios use the best repetition of each.
  std::vector<char*> args(argv, argv + argc);
  // The closed loops take about half a minute; they run unless a filter picks benchmarks,
  // or when --closed_loops=1 asks for them.
  bool closedLoops = true;
  for (auto it = args.begin() + 1; it != args.end();) {
    const std::string_view a(*it);
    if (a.starts_with("--benchmark_filter")) closedLoops = false;
    if (a == "--closed_loops=1" || a == "--closed_loops=0") {
      closedLoops = a.back() == '1';
      it = args.erase(it);
    } else {
      ++it;
    }
  }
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
  const double lone = reporter.bestWall("BM_LoneThroughQueue");
  if (!std::isnan(lone)) {
    std::printf("lone request through the queue / derivation, wall time: %.3f (target <= 1.05)\n",
                lone / reporter.bestWall("BM_DeriveKeyText"));
  }
  printKernelRatios(reporter);
  if (closedLoops && !std::isnan(derivation)) printClosedLoops(derivation);
  return 0;
}
