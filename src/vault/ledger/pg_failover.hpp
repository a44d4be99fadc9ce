#pragma once
// What a failed try against PostgreSQL means, and how one statement rides out a failover: pure
// rules, told only by what they are handed (the server's SQLSTATE, how the connection stands,
// the time now), never by message text, which follows the server's lc_messages. No clock, no
// I/O, no lock: the ledger pauses, counts and publishes around them.
//
// Thread safety: a PgFailover belongs to one statement; pgVerdict is a plain function.

#include <chrono>
#include <string_view>

#include "common/waits.hpp"

namespace flagvault::vault {

// How the connection stood after the failure.
enum class PgLink {
  kOpen,             // a statement failed and its connection still serves
  kBroken,           // a statement failed and its connection is gone (CONNECTION_BAD)
  kConnectFailed,    // a connection attempt failed: no server was reached, or one refused it
  kSettingRefused,   // libpq found, as it connected, a setting it cannot use (a connect_timeout
                     // that is no number, a root certificate file that is not there)
  kNeedsPassword,    // the server asked for a password and none was given
  kSessionRejected,  // a session came up, and libpq turned it down (target_session_attrs)
};

// What a failed try leaves to decide from.
struct PgFailure {
  std::string_view sqlstate;  // the server's code; empty when libpq made the error itself
  PgLink link = PgLink::kOpen;
};

enum class PgVerdict {
  kFinal,   // the statement's own failure, or a setting that no retry mends
  kLost,    // the server is gone or out of reach: a fresh connection, perhaps to the next host
  kNotNow,  // the server said it cannot serve now (starting, stopping, in recovery, a standby):
            // a failover under way
};

PgVerdict pgVerdict(const PgFailure& failure);

// Whether a try that ended so may go again on a fresh connection.
inline bool pgRetryable(PgVerdict verdict) { return verdict != PgVerdict::kFinal; }

// One statement's way through a failover. After a lost try (and only then), a pause of 50 ms
// that doubles up to 1 s, for as long as the budget lasts from the first loss (a budget of 0:
// no try goes again). From the first loss until a try goes through or the statement gives up,
// the statement counts as failing over; the owner adds it to the count it publishes.
class PgFailover {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{50};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  explicit PgFailover(std::chrono::milliseconds budget) : budget_(budget) {}

  // After a failed try at `now`: when the next try may go, or none when the statement gives
  // up (a final failure, or the budget spent).
  struct Next {
    bool again = false;
    Deadline at{};
  };
  Next failed(PgVerdict verdict, Deadline now);
  // A try went through: the statement no longer fails over (its budget stays spent).
  void succeeded() { failingOver_ = false; }

  bool failingOver() const { return failingOver_; }

 private:
  const std::chrono::milliseconds budget_;
  bool started_ = false;
  bool failingOver_ = false;
  Deadline giveUp_{};
  std::chrono::milliseconds pause_ = kFirstPause;
};

}  // namespace flagvault::vault
