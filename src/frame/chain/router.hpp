#pragma once
// The route table: exact method and exact, case-sensitive decoded path. Built at start-up,
// only read while serving.

#include <map>
#include <string>
#include <string_view>

#include "frame/chain/context.hpp"

namespace flagvault::frame {

struct Route {
  std::string method;
  std::string path;
  std::string handlerName;
  Chain chain;  // global elements, then the route handler
};

class Router {
 public:
  void add(Route route);
  const Route* find(std::string_view method, std::string_view path) const;
  bool hasMethod(std::string_view method) const;
  // Whether `method` has a route for `path` with its trailing slash removed, or with a slash
  // added. Never for "/".
  bool hasTrailingSlashMatch(std::string_view method, std::string_view path) const;
  // Calls `visit` with every route, by method, then path.
  template <class F>
  void forEach(F visit) const {
    for (const auto& [method, paths] : routes_) {
      for (const auto& [path, route] : paths) visit(route);
    }
  }

 private:
  using Paths = std::map<std::string, Route, std::less<>>;
  std::map<std::string, Paths, std::less<>> routes_;
};

}  // namespace flagvault::frame
