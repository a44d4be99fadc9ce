#pragma once
// The engine: global chain elements, the route table and the dispatch of one request to its
// chain, the trailing-slash redirect or the not-found answer. Built on the main thread at
// start-up; afterwards only handle() runs, from any number of threads.

#include <string>
#include <string_view>

#include "frame/chain/context.hpp"
#include "frame/chain/router.hpp"
#include "frame/http/message.hpp"

namespace flagvault::frame {

class Engine {
 public:
  // In debug mode writes the engine notice and the debug-mode warning. A bare engine (one of
  // the service's own, such as the metrics listener's) writes no notices and answers only its
  // exact routes: no trailing-slash redirect.
  explicit Engine(bool bare = false);

  // Attaches a global element in front of every route registered later and of the not-found
  // chain, which is rebuilt.
  void use(Handler element);
  // Registers `handler` behind the global elements; in debug mode writes a route notice.
  void addRoute(std::string method, std::string path, Handler handler,
                std::string_view handlerName);

  // Answers one request through `writer`.
  void handle(const Request& request, ResponseWriter& writer) const;

  // From now on counts requests and their durations, by route and status, in the process's
  // metrics, and lets the connections that serve this engine count themselves there too. Each
  // route's 500 series is made at 0 now, so that a rate or an increase sees the first one.
  void measure();
  bool measured() const { return measured_; }

  const Router& router() const { return router_; }

 private:
  // Returns the status it answered.
  int redirect(const Request& request, ResponseWriter& writer) const;
  void notFound(Context& c) const;

  bool bare_;
  bool measured_ = false;
  Chain globals_;
  Chain notFound_;
  Router router_;
};

}  // namespace flagvault::frame
