// The multi-lane derivation against the single chain, for any set of credentials.
//
// Input: one byte of options (bits 0-2: iterations - 1; bit 7: also run the batcher, bits 3-4
// choosing auto, sha2, sha4 or avx512), one byte of salt length (which also sets the batcher's
// step length) and the salt, then credentials, each a length byte and that many bytes (the
// last one takes what is left).
//
// Invariants:
// - every kernel this CPU runs gives, for every lane, the block the single chain gives for that
//   lane's password, salt and block index (1 to 3, from the credential's position), whatever
//   the number of lanes and the mix of lengths;
// - with bit 7 set, the batcher, with the first sixteen credentials deriving at once from
//   threads of their own, gives each the key text deriveKeyText gives it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.hpp"
#include "vault/kdf.hpp"
#include "vault/kdf_batch.hpp"
#include "vault/kdf_lanes.hpp"

namespace {

using flagvault::fuzz::check;
namespace vault = flagvault::vault;

constexpr std::size_t kMostCredentials = 40;

std::array<std::uint8_t, 32> singleChainBlock(const vault::LaneJob& job, std::uint32_t iterations) {
  std::vector<std::uint8_t> out(32 * job.blockIndex);
  vault::pbkdf2HmacSha256(job.password, job.salt, iterations, out);
  std::array<std::uint8_t, 32> block;
  std::copy(out.end() - 32, out.end(), block.begin());
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t iterations = 1 + (data[0] & 7);
  const bool service = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t saltLength = std::min<std::size_t>(static_cast<unsigned char>(rest[0]) % 80,
                                                       rest.size() - 1);
  const std::string_view salt = rest.substr(1, saltLength);
  rest.remove_prefix(1 + saltLength);

  std::vector<std::string_view> credentials;
  while (!rest.empty() && credentials.size() < kMostCredentials) {
    const std::size_t length =
        std::min<std::size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
    credentials.push_back(rest.substr(1, length));
    rest.remove_prefix(1 + length);
  }
  if (credentials.empty()) return 0;

  std::vector<vault::LaneJob> jobs;
  std::vector<std::array<std::uint8_t, 32>> expected;
  for (std::size_t i = 0; i < credentials.size(); ++i) {
    jobs.push_back({credentials[i], salt, static_cast<std::uint32_t>(1 + i % 3), {}});
    expected.push_back(singleChainBlock(jobs.back(), iterations));
  }
  for (const vault::KdfKernel kernel : vault::kAllKdfKernels) {
    if (!vault::cpuRunsKernel(kernel)) continue;
    for (vault::LaneJob& job : jobs) job.block = {};
    vault::pbkdf2Lanes(kernel, iterations, jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      check(jobs[i].block == expected[i], "a lane differs from the single chain");
    }
  }

  if (service) {
    // Every credential of the first sixteen from a thread of its own through one computing
    // thread: the first to come computes one step alone while the others line up, then takes
    // them all in; chains finish apart and pass between threads by the step length.
    const std::size_t n = std::min(credentials.size(), vault::kMaxKdfLanes);
    constexpr vault::KdfChoice kChoices[] = {vault::KdfChoice::kAuto, vault::KdfChoice::kSha2,
                                             vault::KdfChoice::kSha4, vault::KdfChoice::kAvx512};
    vault::KdfBatcherOptions options;
    options.choice = kChoices[(data[0] >> 3) & 3];
    if (!vault::cpuRunsKernel(vault::kdfStep(options.choice, n).kernel)) return 0;
    options.stepIterations = 1 + (static_cast<std::uint32_t>(data[1]) * 37) % 600;
    std::atomic<vault::KdfBatcher*> batcher{nullptr};
    std::atomic<bool> first{true};
    options.beforeStep = [&](std::size_t) {
      if (!first.exchange(false)) return;
      while (batcher.load()->waiting() + 1 < n) std::this_thread::yield();
    };
    vault::KdfBatcher shared(options);
    batcher = &shared;
    std::vector<vault::KdfJob> batch(n);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      batch[i].credentials = credentials[i];
      threads.emplace_back([&shared, &job = batch[i]] { shared.derive(job); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < n; ++i) {
      check(std::string_view(batch[i].text.data(), batch[i].text.size()) ==
                vault::deriveKeyText(credentials[i]),
            "a batched key text differs from the single chain's");
    }
  }
  return 0;
}
