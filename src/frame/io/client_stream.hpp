#pragma once
// A connection's socket as its serving coroutine reads and writes it, and the two things the
// server says on it by itself (a refusal; reading a body). Internal to the connections.

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <limits>

#include "common/metrics.hpp"
#include "common/waits.hpp"
#include "runtime/loops/coroutine.hpp"
#include "runtime/loops/ready.hpp"

namespace flagvault::frame {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The connection's socket as Beast's synchronous algorithms see it from the serving coroutine:
// a read or write takes what can go at once, and only when nothing can does the coroutine
// suspend in Asio's asynchronous operation, counted as a request waiting for its client.
// Why not Beast's and Asio's asynchronous operations alone: they complete through the loop's
// queue even when the bytes are at hand (a post and two coroutine switches a call, a sixth
// more instructions for a small request), and Beast's would parse in the loop's handler,
// outside the coroutine, where the std::length_error it throws for a field over 64 KiB could
// not become the 431 or 400 the client is owed.
class ClientStream {
 public:
  // `socket` is in non-blocking mode.
  explicit ClientStream(runtime::ClientSocket socket) : socket_(std::move(socket)) {}

  runtime::ClientSocket& socket() { return socket_; }
  // The coroutine that serves the connection now, or null between its requests.
  void serveIn(const runtime::Yield* yield) { yield_ = yield; }
  // Where waits for the client are counted, if anywhere.
  void countWaitsIn(metrics::Gauge* gauge) { waiting_ = gauge; }

  // Reads what has arrived, without waiting (boost::asio::error::would_block when nothing has).
  std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    const std::size_t n = socket_.read_some(buffer, ec);
    noteRead(n, buffer.size());
    return n;
  }
  // Whether the last read took everything the socket held then: a read that filled its
  // buffer may have left more behind.
  bool drained() const { return drained_; }
  // A read made through the loop took `n` of the `wanted` bytes.
  void noteRead(std::size_t n, std::size_t wanted) { drained_ = n < wanted; }

  // Suspends the serving coroutine until the socket may be readable (true) or `deadline`
  // passes (false).
  bool awaitReadable(Deadline deadline) {
    CountedWait counted(waiting_);
    return runtime::awaitReady(socket_, runtime::ClientSocket::wait_read, deadline, *yield_);
  }

  // Sends every byte of `buffers`; fails only when the peer cannot take them.
  template <class ConstBuffers>
  void writeAll(const ConstBuffers& buffers, boost::system::error_code& ec) {
    const std::size_t sent = boost::asio::write(socket_, buffers, asMuchAsTaken, ec);
    if (ec != boost::asio::error::would_block) return;
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(sent);
    CountedWait counted(waiting_);  // the peer reads slower than we write
    ec = {};
    boost::asio::async_write(socket_, rest, asMuchAsTaken, (*yield_)[ec]);
  }

  // SyncReadStream, for Beast's reads of the header block and the body.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::size_t n = socket_.read_some(buffers, ec);
    if (ec == boost::asio::error::would_block) {
      CountedWait counted(waiting_);
      ec = {};
      n = socket_.async_read_some(buffers, (*yield_)[ec]);
    }
    noteRead(n, boost::asio::buffer_size(buffers));
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Each write offers every byte left, and the socket takes what it can (Asio's default
  // offers at most 64 KiB a call).
  static std::size_t asMuchAsTaken(const boost::system::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }

  // One request waiting for its client, counted while it waits (when counting is on).
  class CountedWait {
   public:
    explicit CountedWait(metrics::Gauge* gauge) : gauge_(gauge) {
      if (gauge_ != nullptr) gauge_->add(1);
    }
    ~CountedWait() {
      if (gauge_ != nullptr) gauge_->add(-1);
    }
    CountedWait(const CountedWait&) = delete;
    CountedWait& operator=(const CountedWait&) = delete;

   private:
    metrics::Gauge* gauge_;
  };

  runtime::ClientSocket socket_;  // closes the descriptor when the connection ends
  const runtime::Yield* yield_ = nullptr;
  metrics::Gauge* waiting_ = nullptr;
  bool drained_ = true;
};

// Answers a request the server itself refuses, then closes gracefully: stop writing, read
// what the client still sends for a short while, close. A bare close with unread input would
// reset the connection and the client could lose the answer.
void refuseAndClose(ClientStream& stream, int status);

// One step of reading a body into the parser's buffer. A full body buffer is no error; a
// trailer field too large for Beast (it throws) is bad framing.
boost::system::error_code readSome(ClientStream& stream, boost::beast::flat_buffer& buffer,
                                   RequestParser& parser);

}  // namespace flagvault::frame
