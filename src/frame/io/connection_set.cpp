#include "frame/io/connection_set.hpp"

#include <cstdlib>

#include "common/console.hpp"

namespace flagvault::frame {

Connections::~Connections() {
  if (!members_.empty()) {
    logError("internal error: the connections of a loop were torn down while open");
    std::abort();
  }
}

void Connections::add(Member& member) {
  members_.push_front(member);
  open_.fetch_add(1, std::memory_order_relaxed);
}

void Connections::remove(Member& member) {
  members_.erase(members_.iterator_to(member));
  if (members_.empty() && emptied_) {
    // Whoever waits for 0 may destroy the set as soon as it reads it: what the call needs is
    // taken out first.
    const std::function<void()> emptied = emptied_;
    open_.fetch_sub(1, std::memory_order_release);
    emptied();
    return;
  }
  open_.fetch_sub(1, std::memory_order_release);
}

void Connections::stop(std::function<void()> emptied) {
  stopping_ = true;
  emptied_ = std::move(emptied);
  closeIdle(Clock::now() - kFreshConnection);
  if (members_.empty() && emptied_) emptied_();
}

void Connections::closeIdle(Clock::time_point freshBefore) {
  // Closing may end a connection, which leaves the list: step on first.
  for (auto it = members_.begin(); it != members_.end();) {
    Member& member = *it++;
    member.closeWhenIdle(freshBefore);
  }
}

std::size_t Connections::cut() {
  std::size_t underWay = 0;
  for (auto it = members_.begin(); it != members_.end();) {
    Member& member = *it++;
    if (member.cut()) ++underWay;
  }
  return underWay;
}

}  // namespace flagvault::frame
