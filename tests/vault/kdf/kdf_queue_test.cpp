#include "vault/kdf/kdf_queue.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/waits.hpp"
#include "gate.hpp"
#include "runtime/loops/coroutine.hpp"
#include "runtime/loops/event_loops.hpp"

namespace flagvault::vault {
namespace {

using boost::asio::io_context;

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

// Steps a derivation takes in steps of 256 iterations: 4095 after the first.
constexpr std::size_t kStepsPerJob = 16;

// A queue without workers, driven by runOneStep(), whose lines keep their order however long
// a test (or a sanitizer) takes between two steps.
KdfQueueOptions driven(KdfChoice choice = KdfChoice::kAuto) {
  KdfQueueOptions options{.workers = 0, .choice = choice};
  options.newestFirstAfter = std::chrono::hours(1);
  options.lookAfter = std::chrono::milliseconds(0);  // every job's client, however fresh
  return options;
}

// One request's derivation, run as a coroutine on a loop the test owns.
struct Request {
  std::string peer;
  std::string credentials;
  std::optional<std::string> text;  // set when derive() returns a text
  ClientState client = ClientState::kConnected;  // what its waits say of its client
  bool shed = false;  // derive() returned nothing
  bool gone = false;  // derive() gave the request up: its client had left
};

// A coroutine's waits that say of the client what the test has set in its request.
class ClientWaits final : public Waits {
 public:
  ClientWaits(runtime::LoopWaits& inner, const Request& request)
      : inner_(inner), request_(request) {}
  WaitEnd await(StartWait start, Deadline deadline) override {
    return inner_.await(start, deadline);
  }
  bool waitFd(int fd, FdEvent event, Deadline deadline) override {
    return inner_.waitFd(fd, event, deadline);
  }
  void pause(Deadline until) override { inner_.pause(until); }
  ClientState client() const override { return request_.client; }

 private:
  runtime::LoopWaits& inner_;
  const Request& request_;
};

void spawnRequest(io_context& loop, KdfQueue& queue, Request& r) {
  runtime::spawnCoroutine(loop, [&queue, &r](runtime::Yield yield) {
    runtime::LoopWaits loopWaits(yield);
    ClientWaits waits(loopWaits, r);
    try {
      r.text = queue.derive(waits, r.peer, r.credentials);
      r.shed = !r.text.has_value();
    } catch (const boost::system::system_error&) {
      r.gone = waits.clientLeft();
      EXPECT_TRUE(r.gone);
    }
  });
}

// Runs what is ready on the loop, the test's coroutines up to their next wait.
void settle(io_context& loop) {
  loop.restart();
  loop.poll();
}

std::size_t doneCount(const std::vector<Request>& requests, std::string_view peer) {
  std::size_t n = 0;
  for (const Request& r : requests) n += r.peer == peer && r.text.has_value();
  return n;
}

// `jobs` requests of each flood's `peer`, in order; spawn them once the vector is complete.
template <class Floods>
std::vector<Request> floodRequests(const Floods& floods) {
  std::vector<Request> requests;
  for (const auto& f : floods) {
    for (std::size_t i = 0; i < f.jobs; ++i) {
      requests.push_back({f.peer, "u:p" + std::to_string(i), {}});
    }
  }
  return requests;
}

// Drives a queue without workers to its end and checks every request's text.
void finishAndCheck(KdfQueue& queue, io_context& loop, const std::vector<Request>& requests) {
  while (queue.runOneStep() > 0) {
  }
  settle(loop);
  for (const Request& r : requests) EXPECT_EQ(r.text, deriveKeyText(r.credentials));
}

struct Credentials {
  const char* name;
  std::string text;
};

const std::vector<Credentials>& credentialCases() {
  static const std::vector<Credentials> cases = {
      {"empty", ""},
      {"colon only", ":"},
      {"plain", "alice:secret"},
      {"one HMAC block", std::string(30, 'u') + ":" + std::string(33, 'p')},
      {"one more than a block", std::string(30, 'u') + ":" + std::string(34, 'p')},
      {"long", "bob:" + std::string(1000, 'x')},
      {"non-ASCII", "j\xc3\xb6rg:p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93"},
      {"raw bytes", std::string("\xff\xfe:\x00\x01\x80", 6)},
  };
  return cases;
}

const std::vector<KdfChoice>& choicesThisCpuRuns() {
  static const std::vector<KdfChoice> choices = [] {
    std::vector<KdfChoice> runnable;
    for (const KdfChoice c : {KdfChoice::kAuto, KdfChoice::kSingle, KdfChoice::kSha2,
                              KdfChoice::kSha4, KdfChoice::kAvx512}) {
      if (cpuRunsKernel(kdfStep(c, kMaxKdfLanes).kernel)) runnable.push_back(c);
    }
    return runnable;
  }();
  return choices;
}

// With real workers and every choice: each request alone, then all at once from three
// addresses (more than one worker's lanes hold), gets the text of its own credentials.
TEST(KdfQueueTest, EveryChoiceGivesTheSingleChainsText) {
  const std::vector<Credentials>& cases = credentialCases();
  std::vector<std::string> expected;
  for (const Credentials& c : cases) expected.push_back(deriveKeyText(c.text));
  const std::string peers[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1"};
  for (const KdfChoice choice : choicesThisCpuRuns()) {
    SCOPED_TRACE(testing::Message() << "choice " << static_cast<int>(choice));
    KdfQueue queue({2, choice, 256});
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string("alone: ") + cases[i].name);
      io_context loop;
      Request r{peers[0], cases[i].text, {}};
      spawnRequest(loop, queue, r);
      loop.run();
      EXPECT_EQ(r.text, expected[i]);
    }
    io_context loop;
    std::vector<Request> requests;
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < cases.size(); ++i) {
        requests.push_back({peers[(round + i) % 3], cases[i].text, {}});
      }
    }
    for (Request& r : requests) spawnRequest(loop, queue, r);
    loop.run();
    for (std::size_t j = 0; j < requests.size(); ++j) {
      SCOPED_TRACE(std::string("together: ") + cases[j % cases.size()].name);
      EXPECT_EQ(requests[j].text, expected[j % cases.size()]);
    }
    EXPECT_EQ(queue.waiting(), 0U);
  }
}

// The job finishes after it is queued but before its owner suspends: by a driven queue run to
// the end on the owner's own thread, or by a real worker while the owner holds back. The owner
// still gets its text, and its wait returns at once.
TEST(KdfQueueTest, ACompletionBeforeTheWaitIsNotLost) {
  for (const unsigned workers : {0U, 1U}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    KdfQueue queue({workers, KdfChoice::kAuto, 256});
    io_context loop;
    bool computedBeforeWait = false;
    std::optional<std::string> text;
    runtime::spawnCoroutine(loop, [&](runtime::Yield yield) {
      runtime::LoopWaits loopWaits(yield);
      testkit::EdgeWaits waits(loopWaits, [&] {
        if (workers == 0) {
          while (queue.runOneStep() > 0) {
          }
          computedBeforeWait = true;
        } else {
          // Taken at once by the idle worker; a derivation takes well under a millisecond.
          while (queue.waiting() > 0) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          computedBeforeWait = true;
        }
      });
      text = queue.derive(waits, "192.0.2.1", "alice:secret");
    });
    loop.run();
    EXPECT_TRUE(computedBeforeWait);
    EXPECT_EQ(text, deriveKeyText("alice:secret"));
  }
}

// With a worker asleep, a lone request is computed at once: nothing else is ever queued, no
// batch fills and no timer runs, and still each of several requests in turn completes.
TEST(KdfQueueTest, ALoneJobStartsAtOnceOnAnIdleWorker) {
  KdfQueue queue({1, KdfChoice::kAuto, 256});
  for (const Credentials& c : credentialCases()) {
    SCOPED_TRACE(c.name);
    io_context loop;
    Request r{"192.0.2.1", c.text, {}};
    spawnRequest(loop, queue, r);
    loop.run();
    EXPECT_EQ(r.text, deriveKeyText(c.text));
    EXPECT_EQ(queue.waiting(), 0U);
  }
}

// Addresses queue jobs in the order of the table, each address all of its jobs at once; a
// driven worker's first step takes sixteen, one per address in turn. The jobs it took are
// done after kStepsPerJob steps: the first few of each address, the late address's one among
// them, not after the flood before it.
TEST(KdfQueueTest, OneAddressCannotPushAnotherToTheBack) {
  struct Flood {
    std::string peer;
    std::size_t jobs;
    std::size_t inFirstStep;
  };
  struct Case {
    const char* name;
    std::vector<Flood> floods;
  };
  const Case cases[] = {
      {"one flood, then one request", {{"192.0.2.1", 200, 15}, {"198.51.100.7", 1, 1}}},
      {"two floods, then one request",
       {{"192.0.2.1", 30, 8}, {"192.0.2.2", 30, 7}, {"198.51.100.7", 1, 1}}},
      {"many addresses, one each", {{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}, {"d", 40, 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KdfQueue queue(driven());
    io_context loop;
    std::vector<Request> requests = floodRequests(c.floods);
    for (Request& r : requests) spawnRequest(loop, queue, r);
    settle(loop);
    ASSERT_EQ(queue.waiting(), requests.size());
    EXPECT_EQ(queue.runOneStep(), kMaxKdfLanes);
    for (std::size_t step = 1; step < kStepsPerJob; ++step) queue.runOneStep();
    settle(loop);
    for (const Flood& f : c.floods) {
      SCOPED_TRACE(f.peer);
      EXPECT_EQ(doneCount(requests, f.peer), f.inFirstStep);
    }
    // Within an address, first come first served.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i > 0 && requests[i].peer == requests[i - 1].peer && requests[i].text) {
        EXPECT_TRUE(requests[i - 1].text.has_value());
      }
    }
    finishAndCheck(queue, loop, requests);
  }
}

// The only job of an address, taken beside another address's backlog, is computed whole in the
// step that takes it; jobs of addresses without a backlog anywhere are batched as ever.
TEST(KdfQueueTest, ALoneJobBesideABacklogIsDoneInItsFirstStep) {
  struct Flood {
    std::string peer;
    std::size_t jobs;
    std::size_t doneAfterOneStep;
  };
  struct Case {
    const char* name;
    std::vector<Flood> floods;
  };
  const Case cases[] = {
      {"a flood, then one request", {{"192.0.2.1", 200, 0}, {"198.51.100.7", 1, 1}}},
      {"addresses with a job each, no backlog", {{"a", 1, 0}, {"b", 1, 0}, {"c", 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KdfQueue queue(driven());
    io_context loop;
    std::vector<Request> requests = floodRequests(c.floods);
    for (Request& r : requests) spawnRequest(loop, queue, r);
    settle(loop);
    queue.runOneStep();
    settle(loop);
    for (const Flood& f : c.floods) {
      SCOPED_TRACE(f.peer);
      EXPECT_EQ(doneCount(requests, f.peer), f.doneAfterOneStep);
    }
    finishAndCheck(queue, loop, requests);
  }
}

// One job computes alone; sixteen arrive during its first step. The next step takes fifteen,
// filling the lanes, and the last waits until the first job's chain leaves at the end of its
// sixteenth step; each job then runs to its end beside whatever else runs.
TEST(KdfQueueTest, JobsArrivingDuringAComputationJoinAtTheNextStep) {
  KdfQueue queue(driven());
  io_context loop;
  std::vector<Request> requests(17);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i] = {"192.0.2." + std::to_string(i), "user" + std::to_string(i) + ":pw", {}};
  }
  spawnRequest(loop, queue, requests[0]);
  settle(loop);
  std::vector<std::size_t> chains{queue.runOneStep()};
  for (std::size_t i = 1; i < requests.size(); ++i) spawnRequest(loop, queue, requests[i]);
  settle(loop);
  EXPECT_EQ(queue.waiting(), 16U);
  for (std::size_t step = 1; step < kStepsPerJob; ++step) {
    chains.push_back(queue.runOneStep());
    EXPECT_EQ(queue.waiting(), 1U);
  }
  settle(loop);
  EXPECT_EQ(doneCount(requests, "192.0.2.0"), 1U);
  EXPECT_FALSE(requests[1].text.has_value());
  for (std::size_t n = queue.runOneStep(); n > 0; n = queue.runOneStep()) chains.push_back(n);
  settle(loop);

  std::vector<std::size_t> expectedChains{1};
  expectedChains.insert(expectedChains.end(), kStepsPerJob - 1, 16);  // the first and fifteen
  expectedChains.push_back(16);                     // the fifteen's last step, and the last job
  expectedChains.insert(expectedChains.end(), kStepsPerJob - 1, 1);  // the last job alone
  EXPECT_EQ(chains, expectedChains);
  for (const Request& r : requests) EXPECT_EQ(r.text, deriveKeyText(r.credentials));
}

// FLAGVAULT_KDF=single: a worker computes one job at a time, from its first step to its last.
TEST(KdfQueueTest, SingleComputesOneJobAtATime) {
  KdfQueue queue(driven(KdfChoice::kSingle));
  io_context loop;
  std::vector<Request> requests = {{"192.0.2.1", "a:1", {}}, {"192.0.2.2", "b:2", {}}};
  for (Request& r : requests) spawnRequest(loop, queue, r);
  settle(loop);
  for (std::size_t job = 0; job < requests.size(); ++job) {
    SCOPED_TRACE(requests[job].credentials);
    for (std::size_t step = 0; step < kStepsPerJob; ++step) EXPECT_EQ(queue.runOneStep(), 1U);
    settle(loop);
    EXPECT_EQ(requests[job].text, deriveKeyText(requests[job].credentials));
    if (job + 1 < requests.size()) {
      EXPECT_FALSE(requests[job + 1].text.has_value());
    }
  }
  EXPECT_EQ(queue.runOneStep(), 0U);
}

// The scheduling policy of the loop's thread, read there.
int policyOf(io_context& loop) {
  std::promise<int> policy;
  boost::asio::post(loop, [&policy] { policy.set_value(::sched_getscheduler(0)); });
  return policy.get_future().get();
}

void waitUntil(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(holds());
}

TEST(KdfQueueTest, ALoopStopsPreemptingTheWorkersOnlyNearTheQueueTarget) {
  // Off a loop's thread it does nothing.
  runtime::preemptOnWake(false);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);

  // The queue's target (0: none), and the loop's policy once a job has waited over half of it.
  const struct {
    std::chrono::milliseconds target;
    int policy;
  } cases[] = {{std::chrono::milliseconds(400), SCHED_BATCH},
               {std::chrono::milliseconds(0), SCHED_OTHER}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.count());
    KdfQueueOptions options = driven();
    options.queueTarget = c.target;
    KdfQueue queue(options);
    runtime::EventLoops loops(1);  // after the queue: its threads end before the queue does
    io_context& loop = loops.at(0);
    std::atomic<int> answered{0};
    auto ask = [&](std::string credentials) {
      boost::asio::post(loop, [&, credentials] {
        runtime::spawnCoroutine(loop, [&, credentials](runtime::Yield yield) {
          runtime::LoopWaits waits(yield);
          if (queue.derive(waits, "192.0.2.1", credentials)) answered.fetch_add(1);
        });
      });
    };
    auto drain = [&](int answers) {
      while (queue.runOneStep() > 0) {
      }
      waitUntil([&] { return answered.load() == answers; });
    };

    ask("alice:1");
    waitUntil([&] { return queue.waiting() == 1; });
    EXPECT_EQ(policyOf(loop), SCHED_OTHER);  // a fresh job is far from any target
    // Past half the target, well short of it: alice:1 is not shed when alice:2 comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    ask("alice:2");
    waitUntil([&] { return queue.waiting() == 2; });
    EXPECT_EQ(policyOf(loop), c.policy);

    drain(2);
    ask("alice:3");  // alone again: the loop preempts as before
    waitUntil([&] { return queue.waiting() == 1; });
    EXPECT_EQ(policyOf(loop), SCHED_OTHER);
    drain(3);
  }
}

TEST(KdfQueueTest, TheServiceDerivationIsTheSingleChainsText) {
  KdfQueue queue({2, KdfChoice::kAuto, 256});  // as the service makes it, on two cores
  for (const std::string_view c : {std::string_view(":"), std::string_view("alice:secret")}) {
    EXPECT_EQ(queue.derive(blockingWaits(), "127.0.0.1", c), deriveKeyText(c));
  }
}

TEST(KdfQueueTest, TheSettingNamesItsVariableForAValueItCannotTake) {
  EXPECT_EQ(kdfSetting(nullptr).value(), KdfChoice::kAuto);
  EXPECT_EQ(kdfSetting("single").value(), KdfChoice::kSingle);
  const Result<KdfChoice> unknown = kdfSetting("fast");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text,
            "FLAGVAULT_KDF: unknown value \"fast\": choose one of \"auto\", \"single\", "
            "\"sha2\", \"sha4\", \"avx512\"");
}

TEST(KdfQueueTest, TheQueueTargetSettingTakesMillisecondsFromOneTo60000) {
  struct Case {
    const char* text;
    long long expected;  // -1: refused
  };
  const Case cases[] = {{nullptr, 0}, {"", 0},        {"1", 1},      {"250", 250},
                        {"60000", 60000}, {"0", -1},  {"60001", -1}, {"99999999", -1},
                        {"-5", -1},      {"1.5", -1}, {" 5", -1},    {"5ms", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    const Result<std::chrono::milliseconds> target = queueTargetSetting(c.text);
    if (c.expected < 0) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().text, std::string("FLAGVAULT_QUEUE_TARGET_MS: \"") + c.text +
                                         "\" is not a number of milliseconds from 1 to 60000");
    } else {
      ASSERT_TRUE(target);
      EXPECT_EQ(target.value().count(), c.expected);
    }
  }
}

// One lane, so that the order of the jobs is the order of their texts. Whatever the client
// state of a job when its turn comes: connected ones go in their order, one whose client
// finished sending goes behind every connected one (and is still computed), one whose
// connection was reset is given back uncomputed.
TEST(KdfQueueTest, AJobWhoseClientLeftGoesLastOrIsDropped) {
  KdfQueue queue(driven(KdfChoice::kSingle));
  io_context loop;
  std::vector<Request> requests = {{"192.0.2.1", "a:1", {}}, {"192.0.2.1", "b:2", {}},
                                   {"192.0.2.1", "c:3", {}}, {"192.0.2.1", "d:4", {}},
                                   {"192.0.2.2", "e:5", {}}};
  for (Request& r : requests) spawnRequest(loop, queue, r);
  settle(loop);
  queue.runOneStep();  // a's turn has come: it runs, whatever happens to its client now
  requests[0].client = ClientState::kHalfClosed;
  requests[1].client = ClientState::kHalfClosed;
  requests[2].client = ClientState::kGone;
  std::vector<std::string> order;
  for (std::size_t steps = 1; steps < 10 * kStepsPerJob && queue.runOneStep() > 0; ++steps) {
    settle(loop);
    for (const Request& r : requests) {
      if (r.text && std::find(order.begin(), order.end(), r.credentials) == order.end()) {
        order.push_back(r.credentials);
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a:1", "e:5", "d:4", "b:2"}));
  EXPECT_TRUE(requests[2].gone);
  EXPECT_FALSE(requests[2].text.has_value());
  for (const Request& r : requests) {
    if (r.text) {
      EXPECT_EQ(*r.text, deriveKeyText(r.credentials));
    }
  }
  EXPECT_EQ(queue.waiting(), 0U);
}

// A job waits at most the queue target for a worker: past it, it is given back uncomputed at
// the next look, whichever line it waits in. One that came within the target is computed.
TEST(KdfQueueTest, AJobThatWaitedPastTheTargetIsGivenBackUncomputed) {
  KdfQueueOptions options = driven();
  options.queueTarget = std::chrono::milliseconds(20);
  KdfQueue queue(options);
  io_context loop;
  std::vector<Request> old = {{"192.0.2.1", "a:1", {}}, {"192.0.2.2", "b:2", {}},
                              {"192.0.2.2", "c:3", {}}};
  for (Request& r : old) spawnRequest(loop, queue, r);
  settle(loop);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  Request fresh{"192.0.2.1", "d:4", {}};
  spawnRequest(loop, queue, fresh);
  settle(loop);
  EXPECT_EQ(queue.runOneStep(), 1U);  // the fresh job alone
  while (queue.runOneStep() > 0) {
  }
  settle(loop);
  EXPECT_EQ(fresh.text, deriveKeyText(fresh.credentials));
  for (const Request& r : old) {
    SCOPED_TRACE(r.credentials);
    EXPECT_TRUE(r.shed);
    EXPECT_FALSE(r.text.has_value());
  }
  EXPECT_EQ(queue.waiting(), 0U);
}

// An address's line whose oldest job has waited newestFirstAfter is served newest first, one
// job a turn as before; a line younger than that keeps its order.
TEST(KdfQueueTest, ALineThatStoodTooLongIsServedNewestFirst) {
  KdfQueueOptions options = driven(KdfChoice::kSingle);
  options.newestFirstAfter = std::chrono::milliseconds(20);
  KdfQueue queue(options);
  io_context loop;
  std::vector<Request> requests = {{"192.0.2.1", "a:1", {}}, {"192.0.2.1", "b:2", {}},
                                   {"192.0.2.1", "c:3", {}}};
  for (Request& r : requests) spawnRequest(loop, queue, r);
  settle(loop);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  for (std::size_t step = 0; step < kStepsPerJob; ++step) queue.runOneStep();
  settle(loop);
  EXPECT_TRUE(requests[2].text.has_value());
  EXPECT_FALSE(requests[0].text.has_value());
  EXPECT_FALSE(requests[1].text.has_value());
  finishAndCheck(queue, loop, requests);
}

}  // namespace
}  // namespace flagvault::vault
