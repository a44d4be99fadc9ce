#pragma once
// The panic recovery, second global element. In this code base a "panic" is an exception that
// escapes a later element of the chain. The recovery writes a panic record to standard error
// and then:
// - for a broken connection (EPIPE, ECONNRESET, or AbortAnswer): records the error on the
//   request and sends nothing;
// - otherwise: answers 500 with an empty body, unless the status line has already gone out.
// Either way the chain stops and serving goes on. A request given up because its client is
// gone (Waits::giveUp) is neither: it is abandoned quietly, with the error on the request and
// the status kClientClosedRequest, which no answer carries. Credentials never reach the
// record: every "Authorization:" line of the request dump reads "Authorization: *". Only a
// std::exception is caught: anything else (a coroutine's stack unwound as its loop is torn
// down) goes on.

#include <stdexcept>
#include <string>

#include "frame/chain/context.hpp"

namespace flagvault::frame {

// An exception thrown on purpose; it carries the stack trace of the place that made it.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

// Thrown by an element that gives up on the answer because the client has gone.
class AbortAnswer : public std::runtime_error {
 public:
  AbortAnswer() : std::runtime_error("net/http: abort Handler") {}
};

// The status a request given up because its client had gone is logged and counted with.
inline constexpr int kClientClosedRequest = 499;

Handler recovery();

// The request as the panic record shows it: request line, Host, Transfer-Encoding, the other
// headers sorted by name, an empty line; CR LF line ends, no body, credentials masked.
std::string requestDump(const Request& request);

}  // namespace flagvault::frame
