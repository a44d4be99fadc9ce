#pragma once
// The credential middleware: turns the request's HTTP Basic credentials into the encryption
// key text under "encKey", or answers 401 with the Basic challenge and stops the chain.

#include "frame/context.hpp"

namespace flagvault::vault {

// The context key under which the encryption key text travels to the route handlers.
inline constexpr const char* kEncKey = "encKey";

// Builds the credential middleware. It keeps no state; every call derives afresh.
frame::Handler authMiddleware();

}  // namespace flagvault::vault
