#include "vault/ledger/pg_failover.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace flagvault::vault {
namespace {

using namespace std::chrono_literals;

TEST(PgVerdictTest, FollowsTheCodeAndHowTheConnectionStands) {
  using enum PgLink;
  using enum PgVerdict;
  struct Case {
    std::string_view sqlstate;
    PgLink link;
    PgVerdict verdict;
  };
  const Case cases[] = {
      // A statement's failure: the connection exceptions and the server ending the session
      // pass; a server that cannot serve now is a failover; anything else is the statement's.
      {"08006", kBroken, kLost},
      {"08000", kOpen, kLost},
      {"57P04", kBroken, kLost},  // database dropped
      {"57P01", kBroken, kNotNow},
      {"57P02", kBroken, kNotNow},
      {"57P03", kOpen, kNotNow},
      {"25006", kOpen, kNotNow},  // a primary demoted under the session
      {"23505", kOpen, kFinal},
      {"55P03", kOpen, kFinal},
      {"53100", kOpen, kFinal},  // disk full is the statement's, not the connection's
      {"42P01", kOpen, kFinal},
      {"57014", kOpen, kFinal},  // canceled: class 57 but not 57P
      {"40001", kBroken, kFinal},  // the code wins over a connection that broke meanwhile
      {"", kBroken, kLost},
      {"", kOpen, kFinal},  // libpq refused to send
      // A connection attempt: the server's state passes, a wrong setting does not.
      {"", kConnectFailed, kLost},  // refused, timed out, no such socket
      {"57P03", kConnectFailed, kNotNow},
      {"57P01", kConnectFailed, kNotNow},
      {"53300", kConnectFailed, kLost},  // too many clients
      {"53200", kConnectFailed, kLost},
      {"55000", kConnectFailed, kLost},  // a database that takes no connections for now
      {"08006", kConnectFailed, kLost},
      {"XX000", kConnectFailed, kLost},
      {"28P01", kConnectFailed, kFinal},  // password
      {"28000", kConnectFailed, kFinal},  // role, pg_hba.conf
      {"3D000", kConnectFailed, kFinal},  // database
      {"42501", kConnectFailed, kFinal},  // privilege
      {"42704", kConnectFailed, kFinal},  // unknown parameter in options
      {"22023", kConnectFailed, kFinal},  // a parameter's value
      {"0A000", kConnectFailed, kFinal},
      {"", kNeedsPassword, kFinal},
      {"", kSettingRefused, kFinal},
      {"", kSessionRejected, kNotNow},  // a standby where only a primary will do
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sqlstate '" << c.sqlstate << "', link "
                                      << static_cast<int>(c.link));
    EXPECT_EQ(pgVerdict({c.sqlstate, c.link}), c.verdict);
  }
}

// The times of the next tries after each failure, relative to the first; -1: gives up.
struct Step {
  std::chrono::milliseconds failedAt;
  PgVerdict verdict;
  std::chrono::milliseconds nextAt;  // -1 ms: no next try
  bool failingOver;
};

void play(std::chrono::milliseconds budget, const std::vector<Step>& steps) {
  const Deadline start = Clock::now();
  PgFailover failover(budget);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    const Step& step = steps[i];
    const PgFailover::Next next = failover.failed(step.verdict, start + step.failedAt);
    EXPECT_EQ(next.again, step.nextAt >= 0ms);
    if (next.again) {
      EXPECT_EQ(next.at - start, step.nextAt);
    }
    EXPECT_EQ(failover.failingOver(), step.failingOver);
  }
}

TEST(PgFailoverTest, PausesDoubleUpToASecondWithinTheBudgetFromTheFirstLoss) {
  using enum PgVerdict;
  play(3s, {
               {0ms, kLost, 50ms, true},
               {50ms, kLost, 150ms, true},
               {150ms, kNotNow, 350ms, true},
               {350ms, kLost, 750ms, true},
               {750ms, kLost, 1550ms, true},
               {1550ms, kLost, 2550ms, true},  // 1 s from here on
               {2550ms, kLost, 3000ms, true},  // the last pause ends with the budget
               {3000ms, kLost, -1ms, false},
           });
}

TEST(PgFailoverTest, GivesUpAtOnceOnAFinalFailureOrWithoutABudget) {
  using enum PgVerdict;
  play(3s, {{0ms, kLost, 50ms, true}, {50ms, kFinal, -1ms, false}});
  play(3s, {{0ms, kFinal, -1ms, false}});
  play(0s, {{0ms, kLost, -1ms, false}});
}

// A try that went through ends the failover but keeps the budget spent: a later loss of the
// same statement (a cursor's second cut) has only what is left.
TEST(PgFailoverTest, ASuccessEndsTheFailoverAndKeepsTheBudgetSpent) {
  const Deadline start = Clock::now();
  PgFailover failover(2s);
  EXPECT_TRUE(failover.failed(PgVerdict::kLost, start).again);
  failover.succeeded();
  EXPECT_FALSE(failover.failingOver());
  const PgFailover::Next late = failover.failed(PgVerdict::kLost, start + 1900ms);
  EXPECT_TRUE(late.again);
  EXPECT_EQ(late.at - start, 2s) << "the pause, 100 ms by now, ends with the budget";
  EXPECT_TRUE(failover.failingOver());
  EXPECT_FALSE(failover.failed(PgVerdict::kLost, start + 2s).again);
  EXPECT_FALSE(failover.failingOver());
}

}  // namespace
}  // namespace flagvault::vault
