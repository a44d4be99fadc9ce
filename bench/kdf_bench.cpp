// Cost of one key derivation against its floor, 8192 SHA-256 compressions (two per iteration),
// and against OpenSSL's own PBKDF2, all measured in the same run. Absolute times on a shared
// machine mean little; the ratios printed at the end are the figures to keep.

// The floor calls the bare compression function, deprecated in OpenSSL 3 but still shipped;
// the mark must be silenced before the first OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/constants.hpp"
#include "vault/kdf.hpp"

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

// Prints the usual table without colour codes (its lines are copied into notes) and keeps, per
// benchmark, the lowest CPU time per iteration over its repetitions: the least disturbed
// measurement on a shared machine.
class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  CapturingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double perIteration = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      auto [it, inserted] = best_.try_emplace(run.run_name.function_name, perIteration);
      if (!inserted) it->second = std::min(it->second, perIteration);
    }
  }

  double best(const std::string& name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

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
  return 0;
}
