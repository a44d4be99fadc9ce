/*
 * Answers with a fixed body, whatever the state of the service.
 */
#include "frame/chain/root.hpp"

namespace flagvault::frame {

void rootHandler(Context& c) { c.render(200, "text/plain; charset=utf-8", "200 OK"); }

}  // namespace flagvault::frame
