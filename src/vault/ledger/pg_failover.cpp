#include "vault/ledger/pg_failover.hpp"

#include <algorithm>
#include <string_view>

namespace flagvault::vault {
namespace {

// Shutting down (admin_shutdown, crash_shutdown), starting, stopping or in recovery
// (cannot_connect_now), or no longer taking writes (read_only_sql_transaction: a primary
// demoted under the session).
bool notNow(std::string_view state) {
  return state == "57P01" || state == "57P02" || state == "57P03" || state == "25006";
}

// Refusals of a connection that only a change of settings mends: the password, role or
// pg_hba.conf (28), the database (3D), a privilege or an unknown parameter (42), a parameter's
// value (22), a protocol or feature the server lacks (0A).
bool wrongSetting(std::string_view state) {
  for (std::string_view settingClass : {"28", "3D", "42", "22", "0A"}) {
    if (state.starts_with(settingClass)) return true;
  }
  return false;
}

}  // namespace

PgVerdict pgVerdict(const PgFailure& failure) {
  const std::string_view state = failure.sqlstate;
  switch (failure.link) {
    case PgLink::kSettingRefused:
    case PgLink::kNeedsPassword:
      return PgVerdict::kFinal;
    case PgLink::kSessionRejected:
      return PgVerdict::kNotNow;
    case PgLink::kConnectFailed:
      // Anything else the server says as a session starts passes: too many clients, no
      // memory, a database that takes no connections for now.
      if (state.empty()) return PgVerdict::kLost;
      if (notNow(state)) return PgVerdict::kNotNow;
      return wrongSetting(state) ? PgVerdict::kFinal : PgVerdict::kLost;
    case PgLink::kOpen:
    case PgLink::kBroken:
      break;
  }
  if (state.empty()) return failure.link == PgLink::kBroken ? PgVerdict::kLost : PgVerdict::kFinal;
  if (notNow(state)) return PgVerdict::kNotNow;
  // Connection exceptions and the server ending the session otherwise: another server must
  // take the statement. Any other code is the statement's own.
  if (state.starts_with("08") || state.starts_with("57P")) return PgVerdict::kLost;
  return PgVerdict::kFinal;
}

PgFailover::Next PgFailover::failed(PgVerdict verdict, Deadline now) {
  if (!pgRetryable(verdict) || budget_.count() == 0) {
    failingOver_ = false;
    return {};
  }
  if (!started_) {
    giveUp_ = now + budget_;
    started_ = true;
  }
  if (now >= giveUp_) {
    failingOver_ = false;
    return {};
  }
  failingOver_ = true;
  const Deadline at = std::min(giveUp_, now + pause_);
  pause_ = std::min(pause_ * 2, kLongestPause);
  return {true, at};
}

}  // namespace flagvault::vault
