#pragma once
// The idle connections of a ledger: at most `bound` kept for the next statement, the last one
// put back taken first (its pages and caches are the warmest). Putting back never allocates,
// so handing a connection back cannot fail, also on a stack that is unwinding; one that finds
// the set full is closed. `Close` closes a connection; the set closes what it still holds when
// it goes.
//
// Thread safety: any thread may take and put back.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace flagvault::runtime {

template <class Connection, class Close>
class IdleConnections {
 public:
  explicit IdleConnections(std::size_t bound, Close close = Close())
      : bound_(bound), close_(std::move(close)) {
    idle_.reserve(bound);
  }
  ~IdleConnections() {
    for (Connection& connection : idle_) close_(connection);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // The connection put back last, if any.
  std::optional<Connection> take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    Connection connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }

  // Keeps `connection` for the next statement, or closes it when the set is full.
  void putBack(Connection connection) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < bound_) {
        idle_.push_back(std::move(connection));
        return;
      }
    }
    close_(connection);
  }

  // Closes `connection` instead of keeping it.
  void close(Connection& connection) noexcept { close_(connection); }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  const std::size_t bound_;
  Close close_;
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;
};

}  // namespace flagvault::runtime
