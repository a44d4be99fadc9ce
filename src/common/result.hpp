#pragma once
// Failures travel as values: an Error carries the text that reaches the client or the fatal
// log line unchanged; a module whose callers tell failures apart gives its own error type
// instead (the ledger's carries a code). Nothing in the service throws to report a failure.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace flagvault {

struct Error {
  std::string text;
};

// A value or the error that prevented it.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success, or the error of an operation that has no value.
template <class E>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;
  BasicStatus(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static BasicStatus success() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};
using Status = BasicStatus<Error>;

}  // namespace flagvault
