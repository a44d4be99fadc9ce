#include "vault/kdf/kdf_lanes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pbkdf2_vectors.hpp"

namespace flagvault::vault {
namespace {

using test::Bytes;
using test::opensslPbkdf2;
using Vector = test::Pbkdf2Vector;

std::string opensslKeyText(std::string_view credentials) {
  const Bytes key = opensslPbkdf2(credentials, "flagvault", 4096, 32);
  std::string text(45, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), key.data(),
                  static_cast<int>(key.size()));
  text.resize(44);
  return text;
}

// Runs the test body for each kernel this CPU runs, saying which; a kernel it lacks is named
// on the output (pbkdf2Lanes would run the single chain in its place).
template <class Body>
void forEachKernel(Body body) {
  for (const KdfKernel kernel : kAllKdfKernels) {
    SCOPED_TRACE(testing::Message() << "kernel " << kernelName(kernel));
    if (!cpuRunsKernel(kernel)) {
      std::printf("[   NOTE   ] this CPU lacks the %s kernel: not tested here\n",
                  std::string(kernelName(kernel)).c_str());
      continue;
    }
    body(kernel);
  }
}

// Credential lengths around the SHA-256 block (55 and 56 bytes straddle the padding of the salt
// block, 64 is a whole key block, longer keys are hashed first).
constexpr std::size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 200};

// A different credential for every length and lane position, so that two lanes never carry
// the same input and a mix-up between lanes shows.
struct Credentials {
  std::map<std::pair<std::size_t, std::size_t>, std::string> text;      // (length, lane)
  std::map<std::pair<std::size_t, std::size_t>, std::string> keyText;  // from OpenSSL
};

const Credentials& credentials() {
  static const Credentials c = [] {
    Credentials made;
    std::mt19937 random(55);
    for (const std::size_t length : kLengths) {
      for (std::size_t lane = 0; lane < kMaxKdfLanes; ++lane) {
        std::string s(length, '\0');
        for (char& ch : s) ch = static_cast<char>(random() & 0xff);
        made.keyText[{length, lane}] = opensslKeyText(s);
        made.text[{length, lane}] = std::move(s);
      }
    }
    return made;
  }();
  return c;
}

// Every kernel, every count of credentials from one to its width, and every credential length
// in every lane position: the lengths rotate through the lanes from one call to the next.
TEST(KdfLanesTest, EveryKernelCountAndLanePositionAgreesWithOpenSsl) {
  const Credentials& c = credentials();
  forEachKernel([&](KdfKernel kernel) {
    constexpr std::size_t kRotations = std::size(kLengths);
    for (std::size_t count = 1; count <= laneCount(kernel); ++count) {
      for (std::size_t rotation = 0; rotation < kRotations; ++rotation) {
        std::vector<std::string_view> input;
        std::vector<std::size_t> lengths;
        for (std::size_t lane = 0; lane < count; ++lane) {
          lengths.push_back(kLengths[(lane + rotation) % kRotations]);
          input.push_back(c.text.at({lengths.back(), lane}));
        }
        std::vector<KeyText> texts(count);
        deriveKeyTextLanes(kernel, input, texts);
        for (std::size_t lane = 0; lane < count; ++lane) {
          SCOPED_TRACE(testing::Message() << count << " credentials, lane " << lane << ", "
                                          << lengths[lane] << " bytes");
          EXPECT_EQ(std::string(texts[lane].data(), texts[lane].size()),
                    c.keyText.at({lengths[lane], lane}));
        }
      }
    }
  });
}

// More credentials than lanes: the kernel runs several times, the last time part-filled.
TEST(KdfLanesTest, MoreCredentialsThanLanesAreComputedInTurns) {
  const Credentials& c = credentials();
  forEachKernel([&](KdfKernel kernel) {
    const std::size_t count = 2 * laneCount(kernel) + 1;
    std::vector<std::string_view> input;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
      const std::pair<std::size_t, std::size_t> key{kLengths[i % std::size(kLengths)],
                                                    i % kMaxKdfLanes};
      input.push_back(c.text.at(key));
      expected.push_back(c.keyText.at(key));
    }
    std::vector<KeyText> texts(count);
    deriveKeyTextLanes(kernel, input, texts);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(texts[i].data(), texts[i].size()), expected[i]) << "credential " << i;
    }
  });
}

// Every block of every Wycheproof vector is one lane; the vectors of one iteration count share
// kernel calls, so each kernel sees them in several lane positions and beside other salts.
TEST(KdfLanesTest, MatchesWycheproofVectors) {
  std::size_t declared = 0;
  const std::vector<Vector> vectors = test::loadPbkdf2Vectors(declared);
  ASSERT_EQ(vectors.size(), 60U) << "test data not found under " << FLAGVAULT_TEST_DATA;
  std::map<std::uint32_t, std::vector<const Vector*>> byIterations;
  for (const Vector& v : vectors) byIterations[v.iterations].push_back(&v);
  forEachKernel([&](KdfKernel kernel) {
    for (const auto& [iterations, group] : byIterations) {
      std::vector<LaneJob> jobs;
      std::vector<std::pair<const Vector*, std::size_t>> owner;  // vector, first byte
      for (const Vector* v : group) {
        for (std::size_t at = 0; at < v->expected.size(); at += 32) {
          jobs.push_back({v->password, v->salt, static_cast<std::uint32_t>(at / 32 + 1), {}});
          owner.emplace_back(v, at);
        }
      }
      pbkdf2Lanes(kernel, iterations, jobs);
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto [v, at] = owner[i];
        SCOPED_TRACE("tcId " + v->id + ", block " + std::to_string(at / 32 + 1));
        const std::size_t n = std::min<std::size_t>(32, v->expected.size() - at);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(jobs[i].block.data()), n),
                  v->expected.substr(at, n));
      }
    }
  });
}

// CPUID as the kernel reads it against the flags Linux shows for this CPU (which leaves out
// what the operating system does not enable): a misread bit would quietly send every batch to
// the single chain, or fault.
TEST(KdfLanesTest, KernelChoiceFollowsTheCpuFlagsLinuxShows) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags here";
  std::istringstream words(line.substr(line.find(':') + 1));
  std::set<std::string> flags;
  for (std::string w; words >> w;) flags.insert(w);
  const bool sha = flags.count("sha_ni") && flags.count("sse4_1");
  const bool avx512 = flags.count("avx512f") && flags.count("avx512bw") && flags.count("avx512vl");
  EXPECT_TRUE(cpuRunsKernel(KdfKernel::kSingle));
  EXPECT_EQ(cpuRunsKernel(KdfKernel::kSha2), sha);
  EXPECT_EQ(cpuRunsKernel(KdfKernel::kSha4), sha);
  EXPECT_EQ(cpuRunsKernel(KdfKernel::kAvx512), avx512);
}

}  // namespace
}  // namespace flagvault::vault
