#pragma once
// The request as the frame sees it, the answer headers, and the sink an answer goes to. No
// wire types: the server fills a Request from the parser and implements ResponseWriter on its
// socket, tests implement both in memory.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_source.hpp"
#include "common/result.hpp"
#include "common/waits.hpp"

namespace flagvault::frame {

// Header fields in order, names compared without regard to ASCII case.
class Headers {
 public:
  // First value of `name`, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every earlier value of `name`.
  void set(std::string name, std::string value);
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;    // the request target as received
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after the first "?", as received
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string remoteAddress;  // "host:port" of the peer, IPv6 hosts in brackets
  ByteSource* body = nullptr;  // the body stream; empty when no body was sent
  // How the request's code waits: the server's suspend its coroutine; outside the server the
  // calling thread blocks.
  Waits* waits = &blockingWaits();
};

// Where one answer goes. The frame calls send at most once per request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sends the status line, `headers` plus Content-Length and Date, and `body`. Fails when the
  // peer is gone.
  virtual Status send(int status, const Headers& headers, std::string_view body) = 0;
  // Gives up on the answer: nothing more is sent and the connection is not reused.
  virtual void abandon() {}
};

// The reason phrase of `status` ("" for codes without one).
std::string_view statusText(int status);

}  // namespace flagvault::frame
