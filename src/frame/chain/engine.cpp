#include "frame/chain/engine.hpp"

#include <cstdio>

#include "common/constants.hpp"
#include "frame/chain/notices.hpp"
#include "frame/http/redirect.hpp"

namespace flagvault::frame {

Engine::Engine() {
  debugNotice(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  debugNotice(std::string("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
                          "production.\n - using env:\texport ") +
              std::string(constants::kModeVariable) +
              "=release\n - using code:\tflagvault::frame::setMode(Mode::kRelease)\n\n");
}

void Engine::use(Handler element) {
  globals_.push_back(std::move(element));
  notFound_ = globals_;
}

void Engine::addRoute(std::string method, std::string path, Handler handler,
                      std::string_view handlerName) {
  Chain chain = globals_;
  chain.push_back(std::move(handler));
  char line[512];
  std::snprintf(line, sizeof line, "%-6s %-25s --> %.*s (%zu handlers)", method.c_str(),
                path.c_str(), static_cast<int>(handlerName.size()), handlerName.data(),
                chain.size());
  debugNotice(line);
  router_.add(Route{std::move(method), std::move(path), std::string(handlerName), std::move(chain)});
}

void Engine::handle(const Request& request, ResponseWriter& writer) const {
  if (const Route* route = router_.find(request.method, request.path)) {
    Context c(request, writer);
    c.run(route->chain);
    if (!c.sent()) c.writeHeaderNow();
    return;
  }
  if (router_.hasMethod(request.method) &&
      router_.hasTrailingSlashMatch(request.method, request.path)) {
    redirect(request, writer);
    return;
  }
  Context c(request, writer);
  notFound(c);
}

void Engine::redirect(const Request& request, ResponseWriter& writer) const {
  RedirectAnswer answer = trailingSlashRedirect(request.method, request.path, request.rawQuery,
                                                request.headers.get("X-Forwarded-Prefix"));
  debugNotice("redirecting request " + std::to_string(answer.status) + ": " + answer.newPath +
              " --> " + answer.target);
  Headers headers;
  headers.set("Location", answer.location);
  if (!answer.body.empty()) headers.set("Content-Type", "text/html; charset=utf-8");
  (void)writer.send(answer.status, headers, answer.body);
}

void Engine::notFound(Context& c) const {
  c.setStatus(404);
  c.run(notFound_);
  if (c.sent()) return;
  if (c.status() != 404) {
    c.writeHeaderNow();
    return;
  }
  c.setHeader("Content-Type", "text/plain");
  if (Status written = c.writeBody("404 page not found"); !written) {
    debugNotice("cannot write message to writer during serve error: " + written.error().text);
  }
}

}  // namespace flagvault::frame
