#pragma once
// The root route and the first two global elements of every chain.

#include "frame/context.hpp"

namespace flagvault::frame {

// GET "/": 200, "text/plain; charset=utf-8", "200 OK".
void rootHandler(Context& c);

// The request logger: runs the rest of the chain, then accounts for the request.
Handler requestLogger();

// The panic recovery: an exception escaping a later element is answered 500 with an empty body
// (unless the status line has gone out) and stops the chain; serving goes on.
Handler recovery();

}  // namespace flagvault::frame
