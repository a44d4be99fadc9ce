#pragma once
// The credential middleware: turns the request's HTTP Basic credentials into the encryption
// key text under "encKey", or answers 401 with the Basic challenge and stops the chain. The key
// is derived on the derivation workers (kdf_queue.hpp) while the request waits through its own
// Waits; derivations line up by the client's address. Thread-safe.

#include <string_view>

#include "frame/chain/context.hpp"
#include "vault/kdf/kdf_queue.hpp"

namespace flagvault::vault {

// The context key under which the encryption key text travels to the route handlers.
inline constexpr const char* kEncKey = "encKey";

// Builds the credential middleware, deriving on `kdf` (which must outlive it). It keeps no
// state; every call derives afresh.
frame::Handler authMiddleware(KdfQueue& kdf);

// The host of a peer's "host:port" address, without the brackets of an IPv6 host: the key by
// which derivations line up. An address of another form is its own key.
std::string_view peerHost(std::string_view remoteAddress);

}  // namespace flagvault::vault
