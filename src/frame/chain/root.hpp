#pragma once
// The root route.

#include "frame/chain/context.hpp"

namespace flagvault::frame {

// GET "/": 200, "text/plain; charset=utf-8", "200 OK". Reads nothing of the request.
void rootHandler(Context& c);

}  // namespace flagvault::frame
