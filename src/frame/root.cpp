/*
 * Answers the root route, and provides a pass-through logger and a handler that turns escaping
 * exceptions into a 500.
 */
#include "frame/root.hpp"

namespace flagvault::frame {

void rootHandler(Context& c) { c.render(200, "text/plain; charset=utf-8", "200 OK"); }

Handler requestLogger() {
  return [](Context& c) { c.next(); };
}

Handler recovery() {
  return [](Context& c) {
    try {
      c.next();
    } catch (...) {
      c.setStatus(500);
      c.writeHeaderNow();
      c.abort();
    }
  };
}

}  // namespace flagvault::frame
