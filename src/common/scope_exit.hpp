#pragma once
// Runs a function when a scope ends, whatever way it ends (a return, an exception, a coroutine
// unwound while it waits), unless dismissed first. For handing back what a scope holds: a
// connection, a place, a turn.

#include <utility>

namespace flagvault {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F onExit) : onExit_(std::move(onExit)) {}
  ~ScopeExit() {
    if (armed_) onExit_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The scope keeps what it holds: the function never runs.
  void dismiss() { armed_ = false; }

 private:
  F onExit_;
  bool armed_ = true;
};

}  // namespace flagvault
