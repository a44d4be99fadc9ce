/*
 * Drives a KdfSchedule through its public calls with made-up times, so no test sleeps or reads a
 * clock. Scripted scenarios are tables of Step values built by small helpers; one runner carries
 * out each step, then checks its result, the events the owners heard and the schedule's own
 * invariant. A second test makes 20000 seeded random calls and counts how often each queued job
 * leaves. Both use TestJob, whose client state the test sets and the schedule learns by asking its
 * owners. The tests own the jobs and keep them alive for as long as they may be queued.
 */
#include "vault/kdf/kdf_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace flagvault::vault {
namespace {

using std::chrono::milliseconds;

// A job as its owner keeps it: a name for the tables, and what its client has done.
struct TestJob : KdfSchedule::Entry {
  std::string name;
  // Set by the test while the job waits; the schedule can see a change only when it next asks
  // client() of its owners.
  ClientState client = ClientState::kConnected;
};

// The unchecked downcast holds because the entries pushed in these tests are all TestJob objects;
// with an entry of another type it would be undefined behaviour.
const TestJob& asJob(const KdfSchedule::Entry& e) { return static_cast<const TestJob&>(e); }

// Answers for each job's client as the test has set it, and writes down what it hears:
// "shed a1", "gone a1", "behind a1".
class Owners final : public KdfSchedule::Owners {
 public:
  ClientState client(const KdfSchedule::Entry& e) override { return asJob(e).client; }
  // Only kShed is told apart; a job given back for another reason is written down as "gone".
  void givenBack(KdfSchedule::Entry& e, KdfSchedule::GiveBack why) override {
    events.push_back((why == KdfSchedule::GiveBack::kShed ? "shed " : "gone ") + asJob(e).name);
  }
  void putBehind(KdfSchedule::Entry& e) override { events.push_back("behind " + asJob(e).name); }

  // Cleared by the runner before each step, so it holds one step's calls in the order they came.
  std::vector<std::string> events;
};

// Times of a scenario, in milliseconds from its start.
Clock::time_point at(long long ms) {
  // Starting an hour past the clock's epoch leaves room for times before the start: the random
  // test can ask for at(-59) when a push comes while its time is still 0.
  return Clock::time_point(std::chrono::hours(1)) + milliseconds(ms);
}

// One step of a scenario, and what it must give.
struct Step {
  enum class Op { kPush, kNext, kShed, kWithdraw, kClient, kOverloaded };
  Op op;
  // Stays 0 for kWithdraw and kClient, where it only shows up in the step's trace text.
  long long atMs = 0;
  std::string job{};   // pushed, withdrawn, whose client changes; kNext: expected ("": none)
  std::string peer{};  // kPush
  long long arrivedMs = 0;                      // kPush: when its request arrived
  ClientState client = ClientState::kConnected;  // kClient
  bool expected = true;  // kPush: queued; kNext: alone (the fast lane); kOverloaded: overloaded
  std::vector<std::string> events{};  // what the owners hear in the step, in order
};

Step push(long long ms, std::string job, std::string peer, std::vector<std::string> events = {}) {
  // Designated initializers have to follow the order of Step's fields. Fields left out keep their
  // defaults, so a job pushed this way is expected to be queued.
  return {.op = Step::Op::kPush, .atMs = ms, .job = std::move(job), .peer = std::move(peer),
          .arrivedMs = ms, .events = std::move(events)};
}
// A request that arrived at `arrivedMs`, read and pushed later.
Step pushLate(long long ms, long long arrivedMs, std::string job, std::string peer, bool queued,
              std::vector<std::string> events = {}) {
  return {.op = Step::Op::kPush, .atMs = ms, .job = std::move(job), .peer = std::move(peer),
          .arrivedMs = arrivedMs, .expected = queued, .events = std::move(events)};
}
// Expects the job to come outside the fast lane. With an empty name no job is expected, and the
// runner then skips the check of alone.
Step next(long long ms, std::string job, std::vector<std::string> events = {}) {
  return {.op = Step::Op::kNext, .atMs = ms, .job = std::move(job), .expected = false,
          .events = std::move(events)};
}
Step nextAlone(long long ms, std::string job, std::vector<std::string> events = {}) {
  return {.op = Step::Op::kNext, .atMs = ms, .job = std::move(job), .expected = true,
          .events = std::move(events)};
}
Step shed(long long ms, std::vector<std::string> events) {
  return {.op = Step::Op::kShed, .atMs = ms, .events = std::move(events)};
}
Step withdraw(std::string job) { return {.op = Step::Op::kWithdraw, .job = std::move(job)}; }
// Changes the TestJob and calls nothing on the schedule, so the effect shows in a later step.
Step client(std::string job, ClientState state) {
  return {.op = Step::Op::kClient, .job = std::move(job), .client = state};
}
Step overloaded(long long ms, bool expected) {
  return {.op = Step::Op::kOverloaded, .atMs = ms, .expected = expected};
}

// Options as a test reads them: every client asked however fresh its job, no line turned.
KdfScheduleOptions plain() {
  // The scenarios end by 700 ms, so no line can stand for an hour. One that needs other values
  // changes a copy through with().
  return {.newestFirstAfter = std::chrono::hours(1), .lookAfter = milliseconds(0)};
}

struct Scenario {
  const char* name;
  KdfScheduleOptions options;
  std::vector<Step> steps;
};

constexpr ClientState kHalfClosed = ClientState::kHalfClosed;
constexpr ClientState kGone = ClientState::kGone;

// Works on its own copy, so the caller's options stay as they were. A plain function pointer takes
// only lambdas without captures.
KdfScheduleOptions with(KdfScheduleOptions o, void (*change)(KdfScheduleOptions&)) {
  change(o);
  return o;
}

const std::vector<Scenario>& scenarios() {
  // In the first case c1 is alone because C has one job while A still has a2 and a3. When b2
  // comes, A has only a3 left, which is no backlog, so b2 is not alone. In the newest-first case,
  // at 150 ms A's a2 has waited 140 ms, past the 100, so a4 goes before a3 and a2; B's b1 has
  // waited 10 ms and still goes before b2.
  static const std::vector<Scenario> cases = {
      {"addresses take turns, one job each",
       plain(),
       {push(0, "a1", "A"), push(0, "a2", "A"), push(0, "a3", "A"), push(1, "b1", "B"),
        push(2, "c1", "C"), push(3, "b2", "B"), next(5, "a1"), next(5, "b1"), nextAlone(5, "c1"),
        next(5, "a2"), next(5, "b2"), next(5, "a3"), next(5, "")}},
      {"the fast lane: a lone job beside another address's backlog",
       plain(),
       {push(0, "a1", "A"), push(0, "a2", "A"), push(0, "a3", "A"), push(1, "b1", "B"),
        next(5, "a1"), nextAlone(5, "b1"), next(5, "a2"), next(5, "a3")}},
      {"no fast lane without a backlog",
       plain(),
       {push(0, "a1", "A"), push(0, "b1", "B"), push(0, "c1", "C"), next(5, "a1"),
        next(5, "b1"), next(5, "c1")}},
      {"no fast lane where it is off",
       with(plain(), [](KdfScheduleOptions& o) { o.fastLane = false; }),
       {push(0, "a1", "A"), push(0, "a2", "A"), push(0, "b1", "B"), next(5, "a1"),
        next(5, "b1"), next(5, "a2")}},
      {"a line that stood newestFirstAfter goes newest first; a younger one keeps its order",
       with(plain(), [](KdfScheduleOptions& o) { o.newestFirstAfter = milliseconds(100); }),
       {push(0, "a1", "A"), push(10, "a2", "A"), push(20, "a3", "A"), push(20, "a4", "A"),
        next(50, "a1"), push(140, "b1", "B"), push(141, "b2", "B"), next(150, "a4"),
        next(150, "b1"), next(150, "a3"), next(150, "b2"), next(150, "a2"), next(150, "")}},
      {"a client that finished sending waits behind every connected one",
       plain(),
       {push(0, "a1", "A"), push(0, "a2", "A"), push(0, "b1", "B"), client("a1", kHalfClosed),
        next(5, "b1", {"behind a1"}), next(5, "a2", {}),
        next(5, "a1", {}), next(5, "")}},
      {"a departed job whose client then resets is dropped",
       plain(),
       {push(0, "a1", "A"), push(0, "b1", "B"), client("a1", kHalfClosed),
        next(5, "b1", {"behind a1"}), client("a1", kGone),
        next(5, "", {"gone a1"})}},
      {"a reset client's job is dropped at its turn, and its address's turn passes",
       plain(),
       {push(0, "a1", "A"), push(0, "a2", "A"), push(0, "b1", "B"), client("a1", kGone),
        next(5, "b1", {"gone a1"}), next(5, "a2", {})}},
      {"past departedLimit, the earliest departed job is dropped",
       with(plain(), [](KdfScheduleOptions& o) { o.departedLimit = 2; }),
       {push(0, "a1", "A"), push(0, "b1", "B"), push(0, "c1", "C"), push(0, "d1", "D"),
        push(0, "e1", "E"), client("a1", kHalfClosed), client("b1", kHalfClosed),
        client("c1", kHalfClosed), client("d1", kHalfClosed),
        next(5, "e1",
             {"behind a1", "behind b1", "behind c1", "gone a1",
              "behind d1", "gone b1"}),
        next(5, "c1", {}), next(5, "d1", {}), next(5, "")}},
      {"a fresh job's client is not looked at",
       with(plain(), [](KdfScheduleOptions& o) { o.lookAfter = milliseconds(10); }),
       {push(0, "a1", "A"), push(0, "b1", "B"), client("a1", kGone), client("b1", kGone),
        next(9, "a1"), next(10, "", {"gone b1"})}},
      {"shedding past the target, oldest first",
       with(plain(), [](KdfScheduleOptions& o) { o.queueTarget = milliseconds(100); }),
       {push(0, "a1", "A"), push(10, "b1", "B"), push(50, "a2", "A"), shed(100, {}),
        shed(105, {"shed a1"}), shed(111, {"shed b1"}), next(120, "a2"), next(120, "")}},
      {"a push sheds first, and one that arrived past the target is not queued",
       with(plain(), [](KdfScheduleOptions& o) { o.queueTarget = milliseconds(100); }),
       {push(0, "a1", "A"), pushLate(101, 0, "b1", "B", false), push(101, "c1", "C", {"shed a1"}),
        pushLate(150, 60, "d1", "D", true), next(150, "c1"), next(150, "d1")}},
      {"a request read late behind one read early is shed at the look after that one",
       with(plain(), [](KdfScheduleOptions& o) { o.queueTarget = milliseconds(100); }),
       {push(50, "a1", "A"), pushLate(60, 0, "b1", "B", true), shed(101, {}),
        shed(151, {"shed a1", "shed b1"})}},
      {"a withdrawn job's address keeps its turn; one withdrawn alone leaves",
       plain(),
       {push(0, "a1", "A"), push(0, "a2", "A"), push(0, "b1", "B"), push(0, "c1", "C"),
        withdraw("a1"), withdraw("b1"), next(5, "a2"), next(5, "c1"), next(5, "")}},
      {"overloaded without a target: the oldest job pushed 500 ms ago",
       plain(),
       {overloaded(0, false), pushLate(100, 0, "a1", "A", true), push(200, "a2", "A"),
        overloaded(599, false), overloaded(600, true), next(600, "a1"), overloaded(600, false),
        overloaded(700, true), next(700, "a2"), overloaded(700, false)}},
      {"overloaded with a target: the oldest request arrived half the target ago",
       with(plain(), [](KdfScheduleOptions& o) { o.queueTarget = milliseconds(400); }),
       {pushLate(100, 0, "a1", "A", true), overloaded(199, false), overloaded(200, true),
        next(200, "a1"), push(300, "b1", "B"), overloaded(499, false), overloaded(500, true)}},
  };
  return cases;
}

std::string stepName(std::size_t i, const Step& s) {
  return "step " + std::to_string(i) + " (" + s.job + ", " + std::to_string(s.atMs) + " ms)";
}

TEST(KdfScheduleTest, ArrivalScenarios) {
  for (const Scenario& c : scenarios()) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::unique_ptr<TestJob>> jobs;  // outlive the schedule
    // Declared before the schedule that reports to it, and so destroyed after it.
    Owners owners;
    KdfSchedule schedule(c.options, owners);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(stepName(i, s));
      owners.events.clear();
      switch (s.op) {
        case Step::Op::kPush: {
          // A scenario may push a name only once: a second push would destroy the first job,
          // perhaps while it is still queued.
          auto& job = jobs[s.job];
          job = std::make_unique<TestJob>();
          job->name = s.job;
          // With a target of 100 ms, b1 pushed at 101 but arrived at 0 is refused, and that push
          // leaves the equally old a1 in place; c1, which is accepted, sheds a1. A job that
          // arrived at 60 and is pushed at 150 is 90 ms old and is queued.
          EXPECT_EQ(schedule.push(*job, s.peer, at(s.arrivedMs), at(s.atMs)), s.expected);
          EXPECT_EQ(job->queued(), s.expected);
          break;
        }
        case Step::Op::kNext: {
          const KdfSchedule::Turn turn = schedule.next(at(s.atMs));
          // No entry reads as the empty name, which is how a step says that nothing may come.
          EXPECT_EQ(turn.entry != nullptr ? asJob(*turn.entry).name : "", s.job);
          if (turn.entry != nullptr) {
            EXPECT_EQ(turn.alone, s.expected);
            EXPECT_FALSE(turn.entry->queued());
          }
          break;
        }
        case Step::Op::kShed:
          // Age equal to the target is still kept: with 100 ms, a1 from time 0 stays at 100 and
          // goes at 105. The look stops at the first job young enough, so at 101 a job that
          // arrived at 0 stays behind one that arrived at 50, and both go at 151.
          schedule.shed(at(s.atMs));
          break;
        case Step::Op::kWithdraw:
          schedule.withdraw(*jobs.at(s.job));
          EXPECT_FALSE(jobs.at(s.job)->queued());
          break;
        case Step::Op::kClient:
          jobs.at(s.job)->client = s.client;
          break;
        case Step::Op::kOverloaded:
          // Without a target the age runs from the push: a1 arrived at 0 but was pushed at 100, so
          // the answer turns true at 600, not 500. With a target of 400 ms it runs from the
          // arrival and turns true at 200.
          EXPECT_EQ(schedule.overloaded(at(s.atMs)), s.expected);
          break;
      }
      // Compares order as well as content. With departedLimit 2, c1 is the third job put behind,
      // so "gone a1" has to follow "behind c1" at once, and "gone b1" to follow "behind d1".
      EXPECT_EQ(owners.events, s.events);
      EXPECT_EQ(schedule.brokenInvariant(), "");
    }
    // Includes jobs already taken, refused or given back, so withdraw() has to accept a job that
    // is not queued.
    for (auto& [name, job] : jobs) schedule.withdraw(*job);
    EXPECT_EQ(schedule.waiting(), 0U);
  }
}

// Random pushes, turns, withdrawals, departures and sheds from a few addresses, with a fixed
// seed: the lists stay consistent after every call, and every job pushed leaves exactly once,
// taken, given back or withdrawn, never twice nor never.
TEST(KdfScheduleTest, EveryJobLeavesOnceAndTheListsStayConsistent) {
  // Small limits make every rule come into play: requests arrive up to 59 ms before their push, so
  // some are past the 50 ms target and refused.
  KdfScheduleOptions options{.queueTarget = milliseconds(50),
                             .newestFirstAfter = milliseconds(20),
                             .departedLimit = 3,
                             .lookAfter = milliseconds(2)};
  for (const bool fastLane : {true, false}) {
    SCOPED_TRACE(fastLane ? "fast lane" : "no fast lane");
    options.fastLane = fastLane;
    // Seeded anew for each run, and no draw depends on what the schedule answers, so both runs
    // make the same calls and differ only in the fast lane.
    std::mt19937 random(12345);
    // Jobs are not erased before the run ends, so an address stands for one job only and can serve
    // as the key in left.
    std::vector<std::unique_ptr<TestJob>> jobs;
    std::map<const KdfSchedule::Entry*, int> left;  // how often each job left
    struct Counter final : KdfSchedule::Owners {
      std::map<const KdfSchedule::Entry*, int>& left;
      explicit Counter(std::map<const KdfSchedule::Entry*, int>& l) : left(l) {}
      ClientState client(const KdfSchedule::Entry& e) override { return asJob(e).client; }
      void givenBack(KdfSchedule::Entry& e, KdfSchedule::GiveBack) override { ++left[&e]; }
      // Not counted, since a job put behind is still queued.
      void putBehind(KdfSchedule::Entry&) override {}
    } owners(left);
    KdfSchedule schedule(options, owners);
    long long now = 0;
    for (int i = 0; i < 20000; ++i) {
      // Time may stand still between calls but does not run backwards.
      now += random() % 3;
      switch (random() % 6) {
        case 0:
        case 1: {
          jobs.push_back(std::make_unique<TestJob>());
          TestJob& job = *jobs.back();
          job.name = std::to_string(jobs.size());
          const std::string peer(1, static_cast<char>('A' + random() % 4));
          const long long arrived = now - static_cast<long long>(random() % 60);
          if (schedule.push(job, peer, at(arrived), at(now))) {
            // Enters the job with zero departures, so one that is lost shows up in the final
            // count. A refused job gets no entry, as it was never queued.
            left[&job] = 0;
          }
          break;
        }
        case 2:
          if (const KdfSchedule::Turn turn = schedule.next(at(now)); turn.entry != nullptr) {
            ++left[turn.entry];
          }
          break;
        case 3:
          if (!jobs.empty()) {
            // Picks among all jobs made so far, so many picks have already left. queued() has to
            // be read before withdraw(), which makes it false.
            TestJob& job = *jobs[random() % jobs.size()];
            if (job.queued()) ++left[&job];
            schedule.withdraw(job);
          }
          break;
        case 4:
          if (!jobs.empty()) {
            // A client never returns to connected here.
            jobs[random() % jobs.size()]->client =
                random() % 2 == 0 ? ClientState::kHalfClosed : ClientState::kGone;
          }
          break;
        case 5:
          schedule.shed(at(now));
          break;
      }
      // Stops at the first broken state, where the call that caused it is known, instead of
      // failing again on each later call.
      ASSERT_EQ(schedule.brokenInvariant(), "") << "after call " << i;
    }
    // Jobs dropped on the way are counted through givenBack(), those returned are counted here.
    for (KdfSchedule::Turn turn = schedule.next(at(now)); turn.entry != nullptr;
         turn = schedule.next(at(now))) {
      ++left[turn.entry];
    }
    // Whatever is left waits behind a departure or for its turn; withdraw it.
    for (auto& job : jobs) {
      if (job->queued()) ++left[job.get()];
      schedule.withdraw(*job);
    }
    EXPECT_EQ(schedule.waiting(), 0U);
    std::size_t leftTwice = 0;
    std::size_t neverLeft = 0;
    // Adds up the wrong counts first, so a fault gives one failure with a total instead of one for
    // each job.
    for (const auto& [job, times] : left) {
      leftTwice += times > 1;
      neverLeft += times == 0;
    }
    EXPECT_EQ(leftTwice, 0U);
    EXPECT_EQ(neverLeft, 0U);
  }
}

}  // namespace
}  // namespace flagvault::vault
