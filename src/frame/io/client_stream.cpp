#include "frame/io/client_stream.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "frame/http/http_rules.hpp"
#include "frame/http/message.hpp"

namespace flagvault::frame {
namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Socket = runtime::ClientSocket;
using Parser = RequestParser;

// How long, and how much, a refused connection's client may go on sending before it is closed.
constexpr std::chrono::milliseconds kRefusalDrain{500};
constexpr std::size_t kRefusalDrainBytes = 1 << 20;

}  // namespace

// Answers a request the server itself refuses, then closes gracefully: stop writing, read
// what the client still sends for a short while, close. A bare close with unread input would
// reset the connection and the client could lose the answer.
void refuseAndClose(ClientStream& stream, int status) {
  const std::string body = std::to_string(status) + " " + std::string(statusText(status));
  const std::string head = "HTTP/1.1 " + body +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nDate: " + httpDate() + "\r\n\r\n";
  error_code ec;
  stream.writeAll(std::array{net::buffer(head), net::buffer(body)}, ec);
  stream.socket().shutdown(Socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  const Deadline deadline = Clock::now() + kRefusalDrain;
  for (std::size_t drained = 0; drained < kRefusalDrainBytes;) {
    drained += stream.readNow(net::buffer(sink), ec);
    if (ec && (ec != net::error::would_block || !stream.awaitReadable(deadline))) break;
  }
}

// One step of reading a body into the parser's buffer. A full body buffer is no error; a
// trailer field too large for Beast (it throws) is bad framing.
error_code readSome(ClientStream& stream, boost::beast::flat_buffer& buffer, Parser& parser) {
  error_code ec;
  try {
    http::read_some(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    return http::error::bad_chunk;
  }
  return ec == http::error::need_buffer ? error_code() : ec;
}

}  // namespace flagvault::frame
