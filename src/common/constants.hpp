#pragma once
// The service's fixed values. None is configurable: the environment sets only PORT, the mode
// and TERM.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace flagvault::constants {

// Port text used when PORT is unset or empty.
inline constexpr std::string_view kDefaultPort = "8080";
// Environment variable that selects the frame mode.
inline constexpr std::string_view kModeVariable = "FLAGVAULT_MODE";

// Ledger file, resolved against the working directory at every connection.
inline constexpr std::string_view kLedgerPath = "./specimen_ledger.db";
// How long a connection retries on a locked ledger before "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;
// Idle connections the ledger pool keeps; one more handed back is closed.
inline constexpr std::size_t kMaxIdleConnections = 2;

// The salt is assembled from these two pieces on every derivation.
inline constexpr std::string_view kSaltHead = "flagvaul";
inline constexpr std::string_view kSaltTail = "t";
// PBKDF2-HMAC-SHA-256 iteration count.
inline constexpr std::uint32_t kKdfIterations = 4096;

// Request header block limit, and the slack let through before 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kHeaderSlackBytes = 4096;
// Unread request body drained after an answer to keep the connection; beyond it, close.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

// Accept-error back-off: first delay and ceiling.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

}  // namespace flagvault::constants
