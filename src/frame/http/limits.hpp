#pragma once
// How much of a request the server takes in: fixed values, none configurable.

#include <cstddef>

namespace flagvault::frame {

// A request's header block may be this long; a longer one is answered 431.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Past kMaxHeaderBytes, this much more still passes before the 431.
inline constexpr std::size_t kHeaderSlackBytes = 4096;
// Body left unread by the handler that is read past to keep the connection; beyond it, close.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

}  // namespace flagvault::frame
