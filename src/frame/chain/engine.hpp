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
  // In debug mode writes the engine notice and the debug-mode warning.
  Engine();

  // Attaches a global element in front of every route registered later and of the not-found
  // chain, which is rebuilt.
  void use(Handler element);
  // Registers `handler` behind the global elements; in debug mode writes a route notice.
  void addRoute(std::string method, std::string path, Handler handler,
                std::string_view handlerName);

  // Answers one request through `writer`.
  void handle(const Request& request, ResponseWriter& writer) const;

  const Router& router() const { return router_; }

 private:
  void redirect(const Request& request, ResponseWriter& writer) const;
  void notFound(Context& c) const;

  Chain globals_;
  Chain notFound_;
  Router router_;
};

}  // namespace flagvault::frame
