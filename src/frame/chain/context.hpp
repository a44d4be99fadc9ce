#pragma once
// The request context: one request, its answer state, a private key-value store and the
// position in its handler chain. Chain elements steer the request only through it.
//
// A context belongs to the thread that serves its request; only the key-value store is
// guarded (writers exclusive, readers shared), so an element may hand it to helpers.

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/http/message.hpp"

namespace flagvault::frame {

class Context;
using Handler = std::function<void(Context&)>;
using Chain = std::vector<Handler>;

class Context {
 public:
  Context(const Request& request, ResponseWriter& writer);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const { return request_; }

  // Runs `chain` from its first element. Used by the engine.
  void run(const Chain& chain);
  // Runs the rest of the chain; returns when the later elements are done.
  void next();
  // Stops the chain: no later element runs.
  void abort();
  bool isAborted() const;

  int status() const { return status_; }
  // Ignored once the status line has gone out (with a debug notice when it differs).
  void setStatus(int status);
  bool sent() const { return sent_; }
  // Sets an answer header, replacing every earlier value.
  void setHeader(std::string name, std::string value);
  Headers& responseHeaders() { return responseHeaders_; }
  // Sends the status line and headers now, with an empty body.
  void writeHeaderNow();
  // Sets `status`; for 1xx, 204 and 304 sets only the content type and sends the status line;
  // otherwise sets the content type unless one is set and writes `body`. A failed body write
  // is recorded and stops the chain.
  void render(int status, std::string_view contentType, std::string_view body);
  // Gives up on the answer (the client has gone): nothing is sent for this request any more.
  void abandon();
  // Writes `body` with the current status. Fails when the peer is gone or the status line has
  // already gone out.
  Status writeBody(std::string_view body);

  // The request's key-value store.
  void set(const std::string& key, std::string value);
  std::optional<std::string> get(const std::string& key) const;

  void recordError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(-1) / 2;

  const Request& request_;
  ResponseWriter& writer_;
  const Chain* chain_ = nullptr;
  std::size_t index_ = 0;
  int status_ = 200;
  bool sent_ = false;
  Headers responseHeaders_;
  std::vector<std::string> errors_;
  mutable std::shared_mutex storeMutex_;
  std::unordered_map<std::string, std::string> store_;
};

// Whether an answer with `status` may carry a body.
bool bodyAllowed(int status);

}  // namespace flagvault::frame
