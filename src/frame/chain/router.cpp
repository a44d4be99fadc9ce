/*
 * Keeps routes in a map of maps, method first and then path, so that a lookup is two exact
 * searches and a near miss is just another lookup with the slash changed.
 */
#include "frame/chain/router.hpp"

namespace flagvault::frame {

void Router::add(Route route) {
  std::string method = route.method;
  std::string path = route.path;
  // A second route with the same method and path replaces the first.
  routes_[method][path] = std::move(route);
}

const Route* Router::find(std::string_view method, std::string_view path) const {
  auto m = routes_.find(method);
  if (m == routes_.end()) return nullptr;
  auto p = m->second.find(path);
  return p == m->second.end() ? nullptr : &p->second;
}

bool Router::hasMethod(std::string_view method) const { return routes_.contains(method); }

bool Router::hasTrailingSlashMatch(std::string_view method, std::string_view path) const {
  if (path == "/" || path.empty()) return false;
  // For "/a/" this looks up "/a"; otherwise "/a/" is tried for "/a".
  if (path.back() == '/' && find(method, path.substr(0, path.size() - 1))) return true;
  return find(method, std::string(path) + "/") != nullptr;
}

}  // namespace flagvault::frame
