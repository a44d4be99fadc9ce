#pragma once
// One request's exchange on a connection: its body as the handler reads it, and the writer of
// its answer. Internal to the connections.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_source.hpp"
#include "frame/http/answer_head.hpp"
#include "frame/http/http_rules.hpp"
#include "frame/http/message.hpp"
#include "frame/io/client_stream.hpp"
#include "frame/io/connection_set.hpp"

namespace flagvault::frame {

// The request body as a stream, read straight from the parser. Sends "100 Continue" the first
// time the handler asks for the body of a request that expects it.
class Body final : public ByteSource {
 public:
  Body(ClientStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
       bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), continuePending_(expectContinue) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    if (failed_) return Error{*failed_};
    if (n == 0 || parser_.is_done()) return std::size_t{0};
    if (continuePending_ && !sendContinue()) return Error{*failed_};
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      const boost::system::error_code ec = readSome(stream_, buffer_, parser_);
      const std::size_t got = n - body.size;
      if (ec) {
        failed_ = describe(ec);
        return Error{*failed_};
      }
      if (got > 0) return got;
    }
    return std::size_t{0};
  }

  bool failed() const { return failed_.has_value(); }
  bool continuePending() const { return continuePending_; }

 private:
  bool sendContinue() {
    continuePending_ = false;
    boost::system::error_code ec;
    stream_.writeAll(boost::asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (ec) failed_ = "write: broken pipe";
    return !ec;
  }

  static std::string describe(const boost::system::error_code& ec) {
    if (ec == boost::beast::http::error::partial_message || ec == boost::asio::error::eof) return "unexpected EOF";
    if (ec == boost::beast::http::error::bad_chunk || ec == boost::beast::http::error::bad_chunk_extension ||
        ec == boost::beast::http::error::buffer_overflow)
      return "malformed chunked encoding";
    return "read: " + ec.message();
  }

  ClientStream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool continuePending_;
  std::optional<std::string> failed_;
};

// Writes the engine's answer: status line, headers in name order with Content-Length, Date
// and Connection, then the body (none for HEAD).
class Writer final : public ResponseWriter {
 public:
  // `bodyKeepable` tells, when the answer goes out, whether what is left of the request body
  // can still be read past so that the connection serves another request.
  // `set`, if any, tells whether the service is stopping, when every answer closes.
  Writer(ClientStream& stream, bool head, bool keepAlive, bool http10,
         std::function<bool()> bodyKeepable, const Connections* set)
      : stream_(stream), head_(head), keepAlive_(keepAlive), http10_(http10),
        bodyKeepable_(std::move(bodyKeepable)), set_(set) {}

  Status send(int status, const Headers& headers, std::string_view body) override {
    try {
      return sendOrThrow(status, headers, body);
    } catch (const std::bad_alloc&) {
      // Nothing of the answer has gone out, and the frame counts it as sent: the connection
      // must close, or its client would wait for an answer that never comes.
      failed_ = true;
      return Error{"write: " + systemMessage(ENOMEM)};
    }
  }

  void abandon() override {
    keepAlive_ = false;
    failed_ = true;
  }
  bool keepAlive() const { return keepAlive_ && !failed_; }

 private:
  Status sendOrThrow(int status, const Headers& headers, std::string_view body) {
    if (keepAlive_ && set_ != nullptr && set_->stopping()) keepAlive_ = false;
    if (keepAlive_ && !bodyKeepable_()) keepAlive_ = false;
    Fields fields = headers.fields();
    if (bodyAllowed(status)) fields.emplace_back("Content-Length", std::to_string(body.size()));
    fields.emplace_back("Date", httpDate());
    if (!keepAlive_) {
      fields.emplace_back("Connection", "close");
    } else if (http10_) {
      fields.emplace_back("Connection", "keep-alive");
    }
    const std::string head = answerHead(status, std::move(fields));
    if (head_ || !bodyAllowed(status)) body = {};
    boost::system::error_code ec;
    stream_.writeAll(std::array{boost::asio::buffer(head), boost::asio::buffer(body)}, ec);
    if (ec) {
      failed_ = true;
      return Error{"write: " + systemMessage(ec.value())};
    }
    return Status::success();
  }

  ClientStream& stream_;
  bool head_;
  bool keepAlive_;
  bool http10_;
  std::function<bool()> bodyKeepable_;
  const Connections* set_;
  bool failed_ = false;
};

}  // namespace flagvault::frame
