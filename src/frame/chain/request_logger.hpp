#pragma once
// The request logger, first global element: runs the rest of the chain, then writes the
// request's access line to standard output in a single write.

#include "frame/chain/context.hpp"

namespace flagvault::frame {

// Decides once, now, whether access lines carry colours.
Handler requestLogger();

}  // namespace flagvault::frame
