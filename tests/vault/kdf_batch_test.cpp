#include "vault/kdf_batch.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace flagvault::vault {
namespace {

std::string opensslKeyText(std::string_view credentials) {
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(credentials.data(), static_cast<int>(credentials.size()),
                              reinterpret_cast<const unsigned char*>("flagvault"), 9, 4096,
                              EVP_sha256(), sizeof key, key),
            1);
  std::string text(45, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), key, sizeof key);
  text.resize(44);
  return text;
}

std::string textOf(const KdfJob& job) { return std::string(job.text.data(), job.text.size()); }

TEST(KdfChoiceTest, ParsesTheSettingExactly) {
  const std::pair<std::string_view, std::optional<KdfChoice>> cases[] = {
      {"", KdfChoice::kAuto},         {"auto", KdfChoice::kAuto},
      {"single", KdfChoice::kSingle}, {"sha2", KdfChoice::kSha2},
      {"sha4", KdfChoice::kSha4},     {"avx512", KdfChoice::kAvx512},
      {"AUTO", std::nullopt},         {"Single", std::nullopt},
      {" sha4", std::nullopt},        {"avx512 ", std::nullopt},
      {"sha8", std::nullopt},         {"avx2", std::nullopt},
      {"none", std::nullopt},         {std::string_view("sha4\0", 5), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("\"" + std::string(text) + "\"");
    EXPECT_EQ(parseKdfChoice(text), expected);
  }
}

// For every choice and any number waiting: a step takes at least one and no more than wait or
// than its kernel has lanes; auto uses only kernels the CPU runs, takes one alone on the single
// chain, and never leaves a lane empty that a waiting derivation could fill.
TEST(KdfChoiceTest, StepsFitWhatWaitsAndTheCpu) {
  for (const KdfChoice choice : {KdfChoice::kAuto, KdfChoice::kSingle, KdfChoice::kSha2,
                                 KdfChoice::kSha4, KdfChoice::kAvx512}) {
    for (std::size_t waiting = 1; waiting <= 3 * kMaxKdfLanes; ++waiting) {
      const KdfStep step = kdfStep(choice, waiting);
      SCOPED_TRACE(testing::Message() << "choice " << static_cast<int>(choice) << ", "
                                      << waiting << " waiting");
      EXPECT_GE(step.take, 1U);
      EXPECT_LE(step.take, waiting);
      EXPECT_LE(step.take, laneCount(step.kernel));
      if (choice == KdfChoice::kAuto) {
        EXPECT_TRUE(cpuRunsKernel(step.kernel));
        EXPECT_EQ(step.take, std::min(waiting, laneCount(step.kernel)));
      }
    }
  }
  EXPECT_EQ(kdfStep(KdfChoice::kAuto, 1).kernel, KdfKernel::kSingle);
  EXPECT_EQ(kdfStep(KdfChoice::kSingle, 5).kernel, KdfKernel::kSingle);
  EXPECT_EQ(kdfStep(KdfChoice::kSingle, 5).take, 1U);
}

// Work whose computations stop at a gate until the test opens it, recording what each call got.
class GatedWork {
 public:
  explicit GatedWork(std::size_t width) : width_(width) {}

  KdfWork work() {
    return {[this](std::size_t waiting) { return std::min(waiting, width_); },
            [this](std::span<KdfJob* const> jobs) { compute(jobs); }};
  }

  // Blocks until `n` computations have started.
  void awaitStarted(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  std::vector<std::size_t> callSizes() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> sizes;
    for (const Call& call : calls_) sizes.push_back(call.size);
    return sizes;
  }

  std::size_t mostAtOnce() const { return mostAtOnce_; }

  std::set<std::thread::id> computingThreads() {
    std::lock_guard lock(mutex_);
    std::set<std::thread::id> ids;
    for (const Call& call : calls_) ids.insert(call.thread);
    return ids;
  }

 private:
  struct Call {
    std::size_t size;
    std::thread::id thread;
  };

  void compute(std::span<KdfJob* const> jobs) {
    const int now = ++atOnce_;
    std::size_t seen = mostAtOnce_.load();
    while (static_cast<std::size_t>(now) > seen && !mostAtOnce_.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock lock(mutex_);
      calls_.push_back({jobs.size(), std::this_thread::get_id()});
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    // A stand-in key text: the credentials, repeated.
    for (KdfJob* job : jobs) {
      for (std::size_t i = 0; i < job->text.size(); ++i) {
        job->text[i] = job->credentials.empty() ? '-' : job->credentials[i % job->credentials.size()];
      }
    }
    --atOnce_;
  }

  const std::size_t width_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool open_ = false;
  std::atomic<int> atOnce_{0};
  std::atomic<std::size_t> mostAtOnce_{0};
};

std::string standIn(std::string_view credentials) {
  std::string text(44, '-');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = credentials[i % credentials.size()];
  return text;
}

// Starts one thread per credential deriving through `batcher`; each checks its own text. The
// credentials must outlive the threads.
std::vector<std::thread> deriveAll(KdfBatcher& batcher, const std::vector<std::string>& credentials,
                                   std::atomic<int>& wrong) {
  std::vector<std::thread> threads;
  for (const std::string& c : credentials) {
    threads.emplace_back([&batcher, &wrong, &c] {
      KdfJob job{c, {}};
      batcher.derive(job);
      if (textOf(job) != standIn(c)) ++wrong;
    });
  }
  return threads;
}

// The deterministic shape of a batch: one thread computes alone and is held at the gate; the
// fifteen that come meanwhile wait, and the next computer takes all of them in one call.
TEST(KdfBatcherConcurrentTest, RequestsThatComeWhileTheCoresComputeAreTakenTogether) {
  GatedWork gate(16);
  KdfBatcher batcher(1, gate.work());
  std::atomic<int> wrong{0};
  const std::vector<std::string> alone{"first:one"};
  std::vector<std::thread> first = deriveAll(batcher, alone, wrong);
  gate.awaitStarted(1);
  std::vector<std::string> later;
  for (int i = 0; i < 15; ++i) later.push_back("later:" + std::to_string(i));
  std::vector<std::thread> others = deriveAll(batcher, later, wrong);
  while (batcher.waiting() < 15) std::this_thread::yield();
  gate.open();
  for (std::thread& t : first) t.join();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(gate.callSizes(), (std::vector<std::size_t>{1, 15}));
  EXPECT_EQ(batcher.waiting(), 0U);
}

// A lone request computes on its own thread at once, and so does the next while a core is free.
TEST(KdfBatcherConcurrentTest, ALoneRequestComputesOnItsOwnThreadAtOnce) {
  GatedWork gate(16);
  KdfBatcher batcher(2, gate.work());
  gate.open();
  KdfJob job{"alone:here", {}};
  batcher.derive(job);
  EXPECT_EQ(textOf(job), standIn("alone:here"));
  EXPECT_EQ(gate.computingThreads(), std::set<std::thread::id>{std::this_thread::get_id()});

  GatedWork held(16);
  KdfBatcher two(2, held.work());
  std::atomic<int> wrong{0};
  const std::vector<std::string> a{"a:1"}, b{"b:2"};
  std::vector<std::thread> threads = deriveAll(two, a, wrong);
  held.awaitStarted(1);
  std::vector<std::thread> second = deriveAll(two, b, wrong);
  held.awaitStarted(2);  // both compute, neither waited for the other
  EXPECT_EQ(two.waiting(), 0U);
  held.open();
  for (std::thread& t : threads) t.join();
  for (std::thread& t : second) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(held.callSizes(), (std::vector<std::size_t>{1, 1}));
}

// More waiting than one call takes: the rest goes to the other free core, never more computers
// than cores, each job computed once and handed to its own owner.
TEST(KdfBatcherConcurrentTest, WhatOneCallLeavesGoesToAnotherCore) {
  GatedWork gate(4);
  KdfBatcher batcher(2, gate.work());
  std::atomic<int> wrong{0};
  const std::vector<std::string> first{"busy:1", "busy:2"};
  std::vector<std::thread> busy = deriveAll(batcher, first, wrong);
  gate.awaitStarted(2);
  std::vector<std::string> later;
  for (int i = 0; i < 10; ++i) later.push_back("later:" + std::to_string(i));
  std::vector<std::thread> others = deriveAll(batcher, later, wrong);
  while (batcher.waiting() < 10) std::this_thread::yield();
  gate.open();
  for (std::thread& t : busy) t.join();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(gate.mostAtOnce(), 2U);
  std::vector<std::size_t> sizes = gate.callSizes();
  std::sort(sizes.begin(), sizes.end());
  // The two held alone, then the ten waiting, four at a time.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 2, 4, 4}));
}

// The real derivation through the batcher under load from many threads, for every kernel
// choice this CPU runs: every thread gets the key text of its own credentials.
TEST(KdfBatcherConcurrentTest, EveryRequesterGetsTheKeyOfItsOwnCredentials) {
  constexpr int kThreads = 24;
  constexpr int kEach = 3;
  std::mt19937 random(12);
  std::vector<std::vector<std::string>> credentials(kThreads);
  std::vector<std::vector<std::string>> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string c = "user" + std::to_string(t) + ":";
      c.append(random() % 80, static_cast<char>('a' + random() % 26));
      expected[t].push_back(opensslKeyText(c));
      credentials[t].push_back(std::move(c));
    }
  }
  for (const KdfChoice choice :
       {KdfChoice::kAuto, KdfChoice::kSha2, KdfChoice::kSha4, KdfChoice::kAvx512}) {
    if (!cpuRunsKernel(kdfStep(choice, kMaxKdfLanes).kernel)) continue;
    SCOPED_TRACE(testing::Message() << "choice " << static_cast<int>(choice));
    KdfBatcher batcher(2, kdfWork(choice));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          KdfJob job{credentials[t][i], {}};
          batcher.derive(job);
          if (textOf(job) != expected[t][i]) ++wrong;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(KdfBatcherConcurrentTest, TheServiceDerivationIsTheSingleChainsText) {
  for (const std::string_view c : {std::string_view(":"), std::string_view("alice:secret")}) {
    EXPECT_EQ(deriveKeyTextBatched(c), deriveKeyText(c));
  }
}

}  // namespace
}  // namespace flagvault::vault
