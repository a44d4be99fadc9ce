#pragma once
// Limits of the connection, until they move to the HTTP layer that owns them.

#include <cstddef>

namespace flagvault::constants {

// Request header block limit, and the slack let through before 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kHeaderSlackBytes = 4096;
// Unread request body drained after an answer to keep the connection; beyond it, close.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

}  // namespace flagvault::constants
