// The multi-lane derivation against the single chain, for any set of credentials, and the
// derivation queue with jobs arriving between its steps.
//
// Input: one byte of options (bits 0-2: iterations - 1; bit 7: also run the queue, bits 3-5
// choosing auto, sha2, sha4, avx512 or single), one byte of salt length (which also sets the
// queue's step length) and the salt, then credentials, each a length byte and that many bytes
// (the last one takes what is left). In the queue, a credential's job comes from address "a",
// "b" or "c" by its first byte, and arrives its length modulo four steps after the one before.
//
// Invariants:
// - every kernel this CPU runs gives, for every lane, the block the single chain gives for that
//   lane's password, salt and block index (1 to 3, from the credential's position), whatever
//   the number of lanes and the mix of lengths;
// - with bit 7 set, the queue, driven step by step, never leaves a lane free while a job waits,
//   runs dry once every job has arrived, and gives each job the key text deriveKeyText gives
//   its credentials.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/waits.hpp"
#include "fuzz_check.hpp"
#include "vault/kdf/kdf.hpp"
#include "vault/kdf/kdf_lanes.hpp"
#include "vault/kdf/kdf_queue.hpp"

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
    // Each job's owner blocks on a thread of its own; this thread drives the queue's one worker
    // and lets the jobs arrive between its steps, each once the queue shows it waiting.
    constexpr vault::KdfChoice kChoices[] = {vault::KdfChoice::kAuto, vault::KdfChoice::kSha2,
                                             vault::KdfChoice::kSha4, vault::KdfChoice::kAvx512,
                                             vault::KdfChoice::kSingle};
    const vault::KdfChoice choice = kChoices[((data[0] >> 3) & 7) % 5];
    if (!vault::cpuRunsKernel(vault::kdfStep(choice, vault::kMaxKdfLanes).kernel)) return 0;
    const std::uint32_t stepIterations = 1 + (static_cast<std::uint32_t>(data[1]) * 37) % 600;
    const std::size_t lanes = choice == vault::KdfChoice::kSingle ? 1 : vault::kMaxKdfLanes;
    const std::size_t n = credentials.size();
    std::vector<std::size_t> arrival(n);  // the step before which each job arrives
    std::vector<std::string> peers(n);
    for (std::size_t i = 0; i < n; ++i) {
      arrival[i] = (i == 0 ? 0 : arrival[i - 1]) + credentials[i].size() % 4;
      const unsigned first = credentials[i].empty() ? 0 : static_cast<unsigned char>(credentials[i][0]);
      peers[i] = std::string(1, static_cast<char>('a' + first % 3));
    }
    std::vector<std::optional<std::string>> texts(n);
    std::vector<std::thread> owners;
    {
      vault::KdfQueue queue({0, choice, stepIterations});
      std::size_t next = 0;
      for (std::size_t step = 0;; ++step) {
        for (; next < n && arrival[next] == step; ++next) {
          const std::size_t before = queue.waiting();
          owners.emplace_back([&queue, &texts, &peers, &credentials, next] {
            texts[next] = queue.derive(flagvault::blockingWaits(), peers[next], credentials[next]);
          });
          while (queue.waiting() == before) std::this_thread::yield();
        }
        const std::size_t chains = queue.runOneStep();
        check(chains <= lanes, "a step runs more chains than the worker has lanes");
        check(queue.waiting() == 0 || chains == lanes, "a job waits while a lane is free");
        if (chains == 0 && next == n) break;
      }
      for (std::thread& t : owners) t.join();
    }
    for (std::size_t i = 0; i < n; ++i) {
      // No queue target is set, so nothing may be shed.
      check(texts[i].has_value(), "a job was shed with no queue target set");
      check(*texts[i] == vault::deriveKeyText(credentials[i]),
            "a queued key text differs from the single chain's");
    }
  }
  return 0;
}
