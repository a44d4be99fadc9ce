#include "vault/kdf_batch.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/constants.hpp"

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

// For every choice and any number of chains: a call takes at least one and no more than there
// are or than its kernel has lanes; auto uses only kernels the CPU runs, runs one chain alone on
// the single chain, and never leaves a lane empty that a chain could fill.
TEST(KdfChoiceTest, StepsFitTheChainsAndTheCpu) {
  for (const KdfChoice choice : {KdfChoice::kAuto, KdfChoice::kSingle, KdfChoice::kSha2,
                                 KdfChoice::kSha4, KdfChoice::kAvx512}) {
    for (std::size_t chains = 1; chains <= kMaxKdfLanes; ++chains) {
      const KdfStep step = kdfStep(choice, chains);
      SCOPED_TRACE(testing::Message() << "choice " << static_cast<int>(choice) << ", "
                                      << chains << " chains");
      EXPECT_GE(step.take, 1U);
      EXPECT_LE(step.take, chains);
      EXPECT_LE(step.take, laneCount(step.kernel));
      if (choice == KdfChoice::kAuto) {
        EXPECT_TRUE(cpuRunsKernel(step.kernel));
        EXPECT_EQ(step.take, std::min(chains, laneCount(step.kernel)));
      }
    }
  }
  EXPECT_EQ(kdfStep(KdfChoice::kAuto, 1).kernel, KdfKernel::kSingle);
  EXPECT_EQ(kdfStep(KdfChoice::kSingle, 5).take, 1U);
}

// Records each step (thread, chains) and holds every step at a gate until the test lets it
// through: the first n steps with release(n), all with open().
class StepGate {
 public:
  std::function<void(std::size_t)> hook() {
    return [this](std::size_t chains) {
      std::unique_lock lock(mutex_);
      const std::size_t index = steps_.size();
      steps_.push_back({std::this_thread::get_id(), chains});
      changed_.notify_all();
      changed_.wait(lock, [&] { return index < released_; });
    };
  }

  // Blocks until `n` steps have begun.
  void awaitSteps(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return steps_.size() >= n; });
  }

  void release(std::size_t n) {
    std::lock_guard lock(mutex_);
    released_ = n;
    changed_.notify_all();
  }
  void open() { release(std::numeric_limits<std::size_t>::max()); }

  struct Step {
    std::thread::id thread;
    std::size_t chains;
  };
  std::vector<Step> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> steps_;
  std::size_t released_ = 0;
};

// The key texts of many credentials, from OpenSSL, computed once.
struct Expected {
  std::vector<std::string> credentials;
  std::vector<std::string> texts;
};

const Expected& expected() {
  static const Expected e = [] {
    Expected made;
    std::mt19937 random(12);
    for (int i = 0; i < 72; ++i) {
      std::string c = "user" + std::to_string(i) + ":";
      c.append(random() % 80, static_cast<char>('a' + random() % 26));
      made.texts.push_back(opensslKeyText(c));
      made.credentials.push_back(std::move(c));
    }
    return made;
  }();
  return e;
}

// Starts one thread per credential in [first, first + n) deriving through `batcher`; each
// counts a wrong text.
std::vector<std::thread> deriveAll(KdfBatcher& batcher, std::size_t first, std::size_t n,
                                   std::atomic<int>& wrong) {
  std::vector<std::thread> threads;
  for (std::size_t i = first; i < first + n; ++i) {
    threads.emplace_back([&batcher, &wrong, i] {
      KdfJob job{expected().credentials[i], {}};
      batcher.derive(job);
      if (textOf(job) != expected().texts[i]) ++wrong;
    });
  }
  return threads;
}

void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

std::vector<std::size_t> chainCounts(const std::vector<StepGate::Step>& steps) {
  std::vector<std::size_t> counts;
  for (const StepGate::Step& s : steps) counts.push_back(s.chains);
  return counts;
}

// A lone request computes on its own thread at once, one chain, in steps of 256 iterations.
TEST(KdfBatcherConcurrentTest, ALoneRequestComputesItsOwnChainAtOnce) {
  StepGate gate;
  gate.open();
  KdfBatcher batcher({2, KdfChoice::kAuto, 256, gate.hook(), {}});
  KdfJob job{expected().credentials[0], {}};
  batcher.derive(job);
  EXPECT_EQ(textOf(job), expected().texts[0]);
  const std::vector<StepGate::Step> steps = gate.steps();
  EXPECT_EQ(chainCounts(steps), std::vector<std::size_t>(16, 1));  // 4095 iterations
  for (const StepGate::Step& s : steps) EXPECT_EQ(s.thread, std::this_thread::get_id());
}

// Fifteen requests come while one computes alone: at its next step the computing thread takes
// them in beside its own chain, which is 256 iterations ahead; when its own finishes, it hands
// the fifteen to one of their owners, who finishes them.
TEST(KdfBatcherConcurrentTest, RequestsJoinAComputationInProgress) {
  StepGate gate;
  KdfBatcher batcher({1, KdfChoice::kAuto, 256, gate.hook(), {}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads = deriveAll(batcher, 0, 1, wrong);
  gate.awaitSteps(1);
  std::vector<std::thread> later = deriveAll(batcher, 1, 15, wrong);
  while (batcher.waiting() < 15) std::this_thread::yield();
  gate.open();
  joinAll(threads);
  joinAll(later);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(batcher.waiting(), 0U);

  const std::vector<StepGate::Step> steps = gate.steps();
  std::vector<std::size_t> expectedCounts{1};
  expectedCounts.insert(expectedCounts.end(), 15, 16);  // until the first chain is done
  expectedCounts.push_back(15);                          // its last 256 iterations
  EXPECT_EQ(chainCounts(steps), expectedCounts);
  ASSERT_EQ(steps.size(), expectedCounts.size());
  for (std::size_t i = 1; i < 16; ++i) EXPECT_EQ(steps[i].thread, steps[0].thread);
  EXPECT_NE(steps.back().thread, steps[0].thread);
}

// Two cores computing and 20 waiting: the first to look takes fifteen (sixteen chains with its
// own), the other the remaining five. Both are held at their second step until both have
// looked: a thread that lagged behind would otherwise find that the other's own chain had
// finished, and that the heir of its chains had taken one of the five.
TEST(KdfBatcherConcurrentTest, WaitingRequestsGoToTheCoresThatCompute) {
  StepGate gate;
  KdfBatcher batcher({2, KdfChoice::kAuto, 256, gate.hook(), {}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> first = deriveAll(batcher, 0, 1, wrong);
  gate.awaitSteps(1);
  std::vector<std::thread> second = deriveAll(batcher, 1, 1, wrong);
  gate.awaitSteps(2);
  EXPECT_EQ(batcher.waiting(), 0U);  // the second computed at once beside the first
  std::vector<std::thread> later = deriveAll(batcher, 2, 20, wrong);
  while (batcher.waiting() < 20) std::this_thread::yield();
  gate.release(2);
  gate.awaitSteps(4);
  // The second step of each of the two computing threads, whichever looked first.
  const std::vector<StepGate::Step> steps = gate.steps();
  gate.open();
  joinAll(first);
  joinAll(second);
  joinAll(later);
  EXPECT_EQ(wrong.load(), 0);

  ASSERT_EQ(steps.size(), 4U);
  EXPECT_EQ((std::set{steps[2].thread, steps[3].thread}),
            (std::set{steps[0].thread, steps[1].thread}));
  EXPECT_EQ((std::multiset{steps[2].chains, steps[3].chains}), (std::multiset<std::size_t>{6, 16}));
}

// A waiting thread woken because a core came free can be slow to take the lock; meanwhile a
// newcomer takes that core and its job in, and finishes it. The job is done and its signal
// spent: the owner must see that instead of waiting for a signal that will never come.
TEST(KdfBatcherConcurrentTest, AJobFinishedWhileItsOwnerWokeForACoreIsSeen) {
  StepGate gate;
  std::mutex mutex;
  std::condition_variable changed;
  bool ownerWoke = false;
  bool letOwnerLook = false;
  KdfBatcherOptions options{1, KdfChoice::kAuto, constants::kKdfIterations, gate.hook(), {}};
  options.beforeLookingAgain = [&] {
    std::unique_lock lock(mutex);
    ownerWoke = true;
    changed.notify_all();
    changed.wait(lock, [&] { return letOwnerLook; });
  };
  KdfBatcher batcher(std::move(options));
  std::atomic<int> wrong{0};
  std::vector<std::thread> computing = deriveAll(batcher, 0, 1, wrong);
  gate.awaitSteps(1);
  std::promise<void> ownerReturned;
  std::thread owner([&] {
    KdfJob job{expected().credentials[1], {}};
    batcher.derive(job);
    if (textOf(job) != expected().texts[1]) ++wrong;
    ownerReturned.set_value();
  });
  while (batcher.waiting() < 1) std::this_thread::yield();
  gate.open();  // the computing thread finishes and wakes the owner for the free core
  joinAll(computing);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ownerWoke; });
  }
  std::vector<std::thread> newcomer = deriveAll(batcher, 2, 1, wrong);
  joinAll(newcomer);  // it computed both chains, its own and the owner's
  {
    std::lock_guard lock(mutex);
    letOwnerLook = true;
    changed.notify_all();
  }
  // Without an answer by then the owner waits for ever; the thread is left behind.
  if (ownerReturned.get_future().wait_for(std::chrono::seconds(30)) !=
      std::future_status::ready) {
    owner.detach();
    FAIL() << "the owner of a finished job still waits";
  }
  owner.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(chainCounts(gate.steps()), (std::vector<std::size_t>{1, 2}));
}

// The real derivation from many threads for every kernel choice this CPU runs, with a step
// length that makes chains finish at different times and pass between threads often: every
// requester gets the key text of its own credentials.
TEST(KdfBatcherConcurrentTest, EveryRequesterGetsTheKeyOfItsOwnCredentials) {
  constexpr std::size_t kThreads = 24;
  constexpr std::size_t kEach = 3;
  for (const KdfChoice choice :
       {KdfChoice::kAuto, KdfChoice::kSha2, KdfChoice::kSha4, KdfChoice::kAvx512}) {
    if (!cpuRunsKernel(kdfStep(choice, kMaxKdfLanes).kernel)) continue;
    SCOPED_TRACE(testing::Message() << "choice " << static_cast<int>(choice));
    KdfBatcher batcher({2, choice, 97, {}, {}});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t * kEach; i < (t + 1) * kEach; ++i) {
          KdfJob job{expected().credentials[i], {}};
          batcher.derive(job);
          if (textOf(job) != expected().texts[i]) ++wrong;
        }
      });
    }
    joinAll(threads);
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
