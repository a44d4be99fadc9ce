/*
 * Sends each request to one of three ends: the chain of its exact route, a trailing-slash
 * redirect, or the not-found chain. Each route copies the global elements as they stand when it is
 * added, so use() has to come before the addRoute() calls it should cover. measure() walks the
 * routes present at that moment, so it belongs after them. Serving then only reads these tables,
 * with a Context of its own for each chain that runs.
 */
#include "frame/chain/engine.hpp"

#include <chrono>
#include <cstdio>

#include "common/metrics.hpp"
#include "common/waits.hpp"
#include "frame/chain/mode.hpp"
#include "frame/chain/notices.hpp"
#include "frame/http/redirect.hpp"

namespace flagvault::frame {

namespace {

// Methods outside this set count as "other": a client may send any token as a method.
std::string_view methodLabel(std::string_view method) {
  static constexpr std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "DELETE",
                                               "PATCH", "OPTIONS", "CONNECT", "TRACE"};
  for (std::string_view m : known) {
    // Returns the static literal, not the caller's view, so the label does not depend on the
    // request's lifetime. The match is case-sensitive: "get" counts as "other".
    if (m == method) return m;
  }
  return "other";
}

}  // namespace

Engine::Engine(bool bare) : bare_(bare) {
  if (bare_) return;
  debugNotice(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  debugNotice(std::string("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
                          "production.\n - using env:\texport ") +
              std::string(kModeVariable) +
              "=release\n - using code:\tflagvault::frame::setMode(Mode::kRelease)\n\n");
}

void Engine::measure(metrics::Registry& registry) {
  auto& open = registry.gauge("flagvault_http_connections_open",
                              "Client connections open on the service's port.");
  auto& waiting = registry.gauge(
      "flagvault_http_requests_waiting_for_client",
      "Requests suspended until their client sends more of the body or reads more of the "
      "answer.");
  measures_.reset(new Measures{
      registry.counter("flagvault_http_requests_total",
                       "HTTP requests answered, by route, method and status.",
                       {"route", "method", "status"}),
      registry.histogram("flagvault_http_request_duration_seconds",
                         "Time from a request's header block to the end of its answer, by "
                         "route.",
                         {"route"}),
      ConnectionGauges{open.with({}), waiting.with({})},
  });
  // A route's 500 (a ledger that refuses, a panic) is the status its alerts read.
  router_.forEach([this](const Route& route) {
    // Calling with() is enough to create the series. The label goes through methodLabel() as in
    // count(), so both reach the same series; a route added later gets none here.
    measures_->requests.with({route.path, methodLabel(route.method), "500"});
  });
}

void Engine::count(std::string_view route, std::string_view method, int status,
                   Clock::time_point start) const {
  // Label values are positional and must keep the order declared in measure(): route, method,
  // status.
  measures_->requests.with({route, methodLabel(method), std::to_string(status)}).add();
  // Converted to seconds as the metric's name promises: 250 ms is observed as 0.25.
  measures_->durations.with({route}).observe(
      std::chrono::duration<double>(Clock::now() - start).count());
}

void Engine::use(Handler element) {
  globals_.push_back(std::move(element));
  // Routes already added keep their old chain: after use(A), addRoute(r), use(B), r runs A alone
  // while not-found runs A and B.
  notFound_ = globals_;
}

void Engine::addRoute(std::string method, std::string path, Handler handler,
                      std::string_view handlerName) {
  Chain chain = globals_;
  chain.push_back(std::move(handler));
  if (!bare_) {
    char line[512];
    // The name is a view that need not end in a null byte, hence the explicit length. A notice
    // over 511 characters is cut.
    std::snprintf(line, sizeof line, "%-6s %-25s --> %.*s (%zu handlers)", method.c_str(),
                  path.c_str(), static_cast<int>(handlerName.size()), handlerName.data(),
                  chain.size());
    debugNotice(line);
  }
  // The moves come last because the notice above still reads method, path and chain.
  router_.add(Route{std::move(method), std::move(path), std::string(handlerName), std::move(chain)});
}

void Engine::handle(const Request& request, ResponseWriter& writer) const {
  const Clock::time_point start = measured() ? Clock::now() : Clock::time_point{};
  if (const Route* route = router_.find(request.method, request.path)) {
    Context c(request, writer);
    c.run(route->chain);
    // A handler may set only a status and write no body; its header still has to go out.
    if (!c.sent()) c.writeHeaderNow();
    if (measured()) count(route->path, request.method, c.status(), start);
    return;
  }
  // With only "/flags" registered for GET, "/flags/" is redirected there. This branch runs no
  // chain, so the global elements never see the request.
  if (!bare_ && router_.hasMethod(request.method) &&
      router_.hasTrailingSlashMatch(request.method, request.path)) {
    const int status = redirect(request, writer);
    if (measured()) count("other", request.method, status, start);
    return;
  }
  Context c(request, writer);
  notFound(c);
  if (measured()) count("other", request.method, c.status(), start);
}

int Engine::redirect(const Request& request, ResponseWriter& writer) const {
  RedirectAnswer answer = trailingSlashRedirect(request.method, request.path, request.rawQuery,
                                                request.headers.get("X-Forwarded-Prefix"));
  debugNotice("redirecting request " + std::to_string(answer.status) + ": " + answer.newPath +
              " --> " + answer.target);
  Headers headers;
  headers.set("Location", answer.location);
  if (!answer.body.empty()) headers.set("Content-Type", "text/html; charset=utf-8");
  (void)writer.send(answer.status, headers, answer.body);
  // Returned even when the send failed, so the request is still counted.
  return answer.status;
}

void Engine::notFound(Context& c) const {
  // Set before the chain runs, so a different status afterwards shows that an element chose its
  // own answer: 403 without a body goes out as 403, without the text below.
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
