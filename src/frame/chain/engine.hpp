#pragma once
// The engine: global chain elements, the route table and the dispatch of one request to its
// chain, the trailing-slash redirect or the not-found answer. Built on the main thread at
// start-up; afterwards only handle() runs, from any number of threads.

#include <memory>
#include <string>
#include <string_view>

#include "common/metrics.hpp"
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

  // What the connections that serve a measured engine count of themselves.
  struct ConnectionGauges {
    metrics::Gauge& open;
    metrics::Gauge& waitingForClient;
  };

  // From now on counts requests and their durations, by route and status, in `registry`
  // (which must outlive the engine), and lets the connections that serve this engine count
  // themselves there too. Each route's 500 series and the connection gauges are made at 0 now,
  // so that a rate, an increase or an alert sees the service from its start.
  void measure(metrics::Registry& registry);
  bool measured() const { return measures_ != nullptr; }
  // The connections' gauges of a measured engine; null when it is not measured.
  const ConnectionGauges* connectionGauges() const {
    return measures_ ? &measures_->connections : nullptr;
  }

  const Router& router() const { return router_; }

 private:
  struct Measures {
    metrics::CounterFamily& requests;
    metrics::HistogramFamily& durations;
    ConnectionGauges connections;
  };

  // Returns the status it answered.
  int redirect(const Request& request, ResponseWriter& writer) const;
  void notFound(Context& c) const;
  // Counts one answered request. `route` is the route's path, or "other" for every path
  // without one (not found, redirected), so that no path a client makes up becomes a series.
  void count(std::string_view route, std::string_view method, int status,
             Clock::time_point start) const;

  bool bare_;
  std::unique_ptr<const Measures> measures_;
  Chain globals_;
  Chain notFound_;
  Router router_;
};

}  // namespace flagvault::frame
