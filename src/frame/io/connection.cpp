#include "frame/io/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/context/fiber.hpp>  // forced_unwind, of the fiber variant in use
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/console.hpp"
#include "common/constants.hpp"
#include "common/metrics.hpp"
#include "common/scope_exit.hpp"
#include "frame/http/http_rules.hpp"
#include "frame/http/url.hpp"
#include "runtime/coroutine.hpp"

namespace flagvault::frame {
namespace {

using runtime::LoopWaits;
using runtime::spawnCoroutine;
using runtime::Yield;

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

constexpr std::size_t kHeaderLimit = constants::kMaxHeaderBytes + constants::kHeaderSlackBytes;
// The read buffer holds a whole header block, so the parser's limit is met before the
// buffer's; it also bounds a chunk-size line or trailer, which Beast does not limit.
constexpr std::size_t kBufferLimit = kHeaderLimit + 64 * 1024;
// How long a refused connection's client may go on sending before it is closed.
constexpr std::chrono::milliseconds kRefusalDrain{500};

bool wouldBlock(ssize_t n) { return n == -EAGAIN || n == -EWOULDBLOCK; }

metrics::Gauge& connectionsOpen() {
  static auto& gauge = metrics::registry()
                           .gauge("flagvault_http_connections_open",
                                  "Client connections open on the service's port.")
                           .with({});
  return gauge;
}

metrics::Gauge& requestsWaitingForClient() {
  static auto& gauge =
      metrics::registry()
          .gauge("flagvault_http_requests_waiting_for_client",
                 "Requests suspended until their client sends more of the body or reads "
                 "more of the answer.")
          .with({});
  return gauge;
}

// The connection's socket: reads and writes take what can go at once; when nothing can, the
// serving coroutine suspends on the socket, watched by the connection's loop. Also a stream
// for Beast's synchronous read functions.
class SocketStream {
 public:
  SocketStream(net::io_context& loop, int fd) : socket_(loop, fd), timer_(loop) {}

  int fd() { return socket_.native_handle(); }
  net::posix::stream_descriptor& socket() { return socket_; }
  // The coroutine that serves the connection now, or null between its requests.
  void serveIn(const Yield* yield) { yield_ = yield; }
  // Where waits for the client are counted, if anywhere.
  void countWaitsIn(metrics::Gauge* gauge) { waiting_ = gauge; }

  // Reads what has arrived, without waiting: the count, or -errno.
  ssize_t receive(void* data, std::size_t size) {
    ssize_t n = ::recv(fd(), data, size, MSG_DONTWAIT);
    if (n < 0) n = -errno;
    drained_ = n < 0 ? wouldBlock(n) : static_cast<std::size_t>(n) < size;
    return n;
  }

  // Whether the last read took everything the socket held then: a read that filled its
  // buffer may have left more behind.
  bool drained() const { return drained_; }
  // A read made through the loop took `n` of the `wanted` bytes.
  void noteRead(std::size_t n, std::size_t wanted) { drained_ = n < wanted; }

  // Suspends the serving coroutine until the socket may be ready for `event` (true; it may
  // wake early) or `deadline` passes (false).
  bool await(FdEvent event, Deadline deadline = kNoDeadline) {
    const auto what = event == FdEvent::kReadable ? net::posix::stream_descriptor::wait_read
                                                  : net::posix::stream_descriptor::wait_write;
    if (waiting_ != nullptr) waiting_->add(1);
    ScopeExit counted([this] {
      if (waiting_ != nullptr) waiting_->add(-1);
    });
    error_code ec;
    if (deadline == kNoDeadline) {
      socket_.async_wait(what, (*yield_)[ec]);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    // The timer's handler may already be queued when the socket wakes the coroutine first;
    // `done` keeps it from cancelling a later wait.
    struct Race {
      bool done = false;
      bool expired = false;
    };
    auto race = std::make_shared<Race>();
    timer_.expires_at(deadline);
    timer_.async_wait([race, socket = &socket_](const error_code& e) {
      if (e || race->done) return;
      race->expired = true;
      error_code ignored;
      socket->cancel(ignored);
    });
    socket_.async_wait(what, (*yield_)[ec]);
    race->done = true;
    timer_.cancel();
    return !race->expired;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = receive(b.data(), b.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (wouldBlock(n)) {
          await(FdEvent::kReadable);
          continue;
        }
        if (n == -EINTR) continue;
        ec = error_code(static_cast<int>(-n), boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends every byte of the pieces, waiting for the peer to read when it must; 0 or the errno
  // that stopped it.
  int sendAll(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    int count = body.empty() ? 1 : 2;
    iovec* vec = iov;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = vec;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) n = -errno;
      if (wouldBlock(n)) {
        await(FdEvent::kWritable);  // the peer reads slower than we write
        continue;
      }
      if (n == -EINTR) continue;
      if (n < 0) return static_cast<int>(-n);
      auto sent = static_cast<std::size_t>(n);
      while (count > 0 && sent >= vec->iov_len) {
        sent -= vec->iov_len;
        ++vec;
        --count;
      }
      if (count > 0) {
        vec->iov_base = static_cast<char*>(vec->iov_base) + sent;
        vec->iov_len -= sent;
      }
    }
    return 0;
  }

 private:
  net::posix::stream_descriptor socket_;  // closes the descriptor when the connection ends
  net::steady_timer timer_;
  const Yield* yield_ = nullptr;
  metrics::Gauge* waiting_ = nullptr;
  bool drained_ = true;
};

// Answers a request the server itself refuses, then closes gracefully: stop writing, read
// what the client still sends for a short while, close. A bare close with unread input would
// reset the connection and the client could lose the answer.
void refuseAndClose(SocketStream& stream, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string head = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                     "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nDate: " + httpDate() + "\r\n\r\n";
  (void)stream.sendAll(head, body);
  ::shutdown(stream.fd(), SHUT_WR);
  char sink[16384];
  const Deadline deadline = Clock::now() + kRefusalDrain;
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    ssize_t n = stream.receive(sink, sizeof sink);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
    } else if (n == -EINTR) {
      continue;
    } else if (!wouldBlock(n) || !stream.await(FdEvent::kReadable, deadline)) {
      break;
    }
  }
}

// One step of reading a body into the parser's buffer. A full body buffer is no error; a
// trailer field too large for Beast (it throws) is bad framing.
error_code readSome(SocketStream& stream, boost::beast::flat_buffer& buffer,
                    http::request_parser<http::buffer_body>& parser) {
  error_code ec;
  try {
    http::read_some(stream, buffer, parser, ec);
  } catch (const std::length_error&) {
    return http::error::bad_chunk;
  }
  return ec == http::error::need_buffer ? error_code() : ec;
}

// The request body as a stream, read straight from the parser. Sends "100 Continue" the first
// time the handler asks for the body of a request that expects it.
class Body final : public ByteSource {
 public:
  Body(SocketStream& stream, boost::beast::flat_buffer& buffer,
       http::request_parser<http::buffer_body>& parser, bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), continuePending_(expectContinue) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    if (failed_) return Error{*failed_};
    if (n == 0 || parser_.is_done()) return std::size_t{0};
    if (continuePending_) {
      continuePending_ = false;
      if (stream_.sendAll("HTTP/1.1 100 Continue\r\n\r\n", {}) != 0) {
        failed_ = "write: broken pipe";
        return Error{*failed_};
      }
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      error_code ec = readSome(stream_, buffer_, parser_);
      std::size_t got = n - body.size;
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
  static std::string describe(const error_code& ec) {
    if (ec == http::error::partial_message || ec == net::error::eof) return "unexpected EOF";
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
        ec == http::error::buffer_overflow)
      return "malformed chunked encoding";
    return "read: " + ec.message();
  }

  SocketStream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool continuePending_;
  std::optional<std::string> failed_;
};

// Writes the engine's answer: status line, headers in name order with Content-Length, Date
// and Connection, then the body (none for HEAD).
class Writer final : public ResponseWriter {
 public:
  // `bodyKeepable` tells, when the answer goes out, whether what is left of the request body
  // can still be read past so that the connection serves another request.
  Writer(SocketStream& stream, bool head, bool keepAlive, bool http10,
         std::function<bool()> bodyKeepable)
      : stream_(stream), head_(head), keepAlive_(keepAlive), http10_(http10),
        bodyKeepable_(std::move(bodyKeepable)) {}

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
    if (keepAlive_ && !bodyKeepable_()) keepAlive_ = false;
    std::vector<std::pair<std::string, std::string>> fields = headers.fields();
    if (bodyAllowed(status)) fields.emplace_back("Content-Length", std::to_string(body.size()));
    fields.emplace_back("Date", httpDate());
    if (!keepAlive_) {
      fields.emplace_back("Connection", "close");
    } else if (http10_) {
      fields.emplace_back("Connection", "keep-alive");
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    out.reserve(160);
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    out.append(statusText(status));
    out.append("\r\n");
    for (const auto& [name, value] : fields) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n");
    if (head_ || !bodyAllowed(status)) body = {};
    if (int err = stream_.sendAll(out, body); err != 0) {
      failed_ = true;
      return Error{"write: " + systemMessage(err)};
    }
    return Status::success();
  }

  SocketStream& stream_;
  bool head_;
  bool keepAlive_;
  bool http10_;
  std::function<bool()> bodyKeepable_;
  bool failed_ = false;
};


// One connection: its socket, what it has buffered of the next request, and, while a request
// is at hand, the coroutine that serves it. Owned by whatever waits on its behalf (the loop's
// watch of its socket, or its coroutine); the last owner to let go closes it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const Engine& engine, net::io_context& loop, int fd, std::string remote)
      : engine_(engine), loop_(loop), stream_(loop, fd), remote_(std::move(remote)),
        buffer_(kBufferLimit) {
    if (engine_.measured()) {
      connectionsOpen().add(1);
      stream_.countWaitsIn(&requestsWaitingForClient());
    }
  }
  ~Connection() {
    if (engine_.measured()) connectionsOpen().add(-1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits, without a coroutine, for the next bytes of a request. A read rather than a bare
  // wait: the loop then takes the bytes as they come, with no system call to re-arm the watch.
  void awaitRequest() {
    const std::size_t want = std::min(std::clamp<std::size_t>(buffer_.size(), 4096, 65536),
                                      kBufferLimit - buffer_.size());
    stream_.socket().async_read_some(
        buffer_.prepare(want),
        [self = shared_from_this(), want](const error_code& ec, std::size_t n) {
          if (ec) return;  // the peer has gone (or closed its side between requests)
          self->buffer_.commit(n);
          self->stream_.noteRead(n, want);
          self->onReadable();
        });
  }

 private:
  enum class Served { kNext, kAwaitingInput, kEnd };
  // Buffers the next header block whole, reading only what has arrived. kComplete when it is
  // in the buffer; kIncomplete when more must arrive first; kClosed when the peer went away;
  // kTooLarge when it does not end within the header limit.
  enum class Block { kComplete, kIncomplete, kClosed, kTooLarge, kMalformed };

  void onReadable() {
    // Most wake-ups of an idle connection bring a part of a header block or nothing: that much
    // is read here, and a coroutine starts only for a request to serve.
    switch (bufferHeaderBlock()) {
      case Block::kIncomplete:
        awaitRequest();
        return;
      case Block::kClosed:
        return;
      default:
        break;
    }
    try {
      spawnCoroutine(loop_, [self = shared_from_this()](Yield yield) { self->serve(yield); });
    } catch (const std::bad_alloc&) {
      // No stack for the request: the connection closes, the loop goes on.
    }
  }

  // The coroutine's body: serves the requests at hand, then leaves the connection idle or
  // lets it close.
  void serve(const Yield& yield) {
    LoopWaits waits(yield);
    stream_.serveIn(&yield);
    waits_ = &waits;
    Served served = Served::kEnd;
    try {
      served = serveRequests();
    } catch (const boost::context::detail::forced_unwind&) {
      throw;  // the loop is being torn down: the coroutine's stack must unwind
    } catch (...) {
      // Whatever escapes the chain's own recovery ends this connection only.
    }
    waits_ = nullptr;
    stream_.serveIn(nullptr);
    if (served == Served::kAwaitingInput) awaitRequest();
  }

  Served serveRequests() {
    for (;;) {
      const Served served = serveOne();
      if (served != Served::kNext) return served;
      // A client that waits for each answer has sent nothing more yet: wait for it without a
      // coroutine rather than try a read that would find nothing.
      if (buffer_.size() == 0 && stream_.drained()) return Served::kAwaitingInput;
    }
  }

  // Reads and answers one request, if its header block is at hand.
  Served serveOne();
  Block bufferHeaderBlock();
  // Reads what the handler left of the body, up to the drain bound. False if it cannot.
  bool finishBody(http::request_parser<http::buffer_body>& parser);

  const Engine& engine_;
  net::io_context& loop_;
  SocketStream stream_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  HeaderScan scan_;  // of the header block being buffered, kept while the connection waits
  Waits* waits_ = nullptr;  // the serving coroutine's, while there is one
};

Connection::Block Connection::bufferHeaderBlock() {
  for (;;) {
    auto data = static_cast<const char*>(buffer_.data().data());
    std::string_view buffered(data, buffer_.size());
    // Empty lines before a request line are ignored, as clients may send one after a body.
    if (scan_.empty()) {
      std::size_t blank = 0;
      while (buffered.substr(blank, 2) == "\r\n") blank += 2;
      if (blank > 0) {
        buffer_.consume(blank);
        continue;
      }
    }
    switch (scan_.feed(buffered.substr(0, kHeaderLimit))) {
      case HeaderScan::kComplete: return Block::kComplete;
      case HeaderScan::kMalformed: return Block::kMalformed;
      case HeaderScan::kMore: break;
    }
    if (buffered.size() >= kHeaderLimit) return Block::kTooLarge;
    // Start small and grow with what arrives: most connections sit idle between small requests.
    std::size_t want = std::clamp<std::size_t>(buffer_.size(), 4096, 65536);
    auto space = buffer_.prepare(std::min(want, kBufferLimit - buffer_.size()));
    ssize_t n = stream_.receive(space.data(), space.size());
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == -EINTR) continue;
    if (wouldBlock(n)) return Block::kIncomplete;
    return Block::kClosed;
  }
}

Connection::Served Connection::serveOne() {
  switch (bufferHeaderBlock()) {
    case Block::kComplete: break;
    case Block::kIncomplete: return Served::kAwaitingInput;
    case Block::kClosed: return Served::kEnd;
    case Block::kMalformed:
      refuseAndClose(stream_, 400, "Bad Request");
      return Served::kEnd;
    case Block::kTooLarge:
      refuseAndClose(stream_, 431, "Request Header Fields Too Large");
      return Served::kEnd;
  }
  scan_ = HeaderScan();  // the next block starts after this one
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kBufferLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  error_code ec;
  try {
    http::read_header(stream_, buffer_, parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field name or value in at most 64 KiB.
    refuseAndClose(stream_, 431, "Request Header Fields Too Large");
    return Served::kEnd;
  }
  if (ec == http::error::end_of_stream || ec == net::error::eof) return Served::kEnd;
  if (ec) {
    if (ec.category() == boost::system::system_category()) return Served::kEnd;  // peer gone
    refuseAndClose(stream_, 400, "Bad Request");
    return Served::kEnd;
  }

  auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  request.remoteAddress = remote_;
  request.waits = waits_;
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }

  std::optional<Target> target = parseTarget(request.target);
  std::size_t hosts = request.headers.all("Host").size();
  bool hasTe = request.headers.has("Transfer-Encoding");
  bool badFraming = hasTe && (request.headers.has("Content-Length") || request.version < 11 ||
                              !transferEncodingIsChunked(request.headers));
  bool badHost = (request.version >= 11 ? hosts != 1 : hosts > 1) ||
                 (hosts == 1 && !validHost(*request.headers.get("Host")));
  if (!target || badFraming || badHost || (target->path == "*" && request.method != "OPTIONS")) {
    refuseAndClose(stream_, 400, "Bad Request");
    return Served::kEnd;
  }
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);

  bool expectContinue = false;
  if (auto expect = request.headers.get("Expect")) {
    expectContinue = request.version >= 11 && equalsIgnoreCase(*expect, "100-continue");
  }
  Body body(stream_, buffer_, parser, expectContinue && !parser.is_done());
  request.body = &body;

  // Whatever the handler left of the body is read past before the answer goes out, so that
  // the answer can say whether the connection stays open.
  auto bodyKeepable = [&] {
    if (parser.is_done()) return true;
    if (body.failed() || body.continuePending()) return false;
    if (!parser.chunked()) {
      auto remaining = parser.content_length_remaining();
      if (!remaining || *remaining > constants::kMaxDrainBytes) return false;
    }
    return finishBody(parser);
  };
  Writer writer(stream_, request.method == "HEAD", parser.keep_alive(),
                request.version < 11, bodyKeepable);
  if (request.target == "*") {
    // OPTIONS * is the server's own: no chain, no access line.
    Headers none;
    (void)writer.send(200, none, {});
  } else {
    engine_.handle(request, writer);
  }
  return writer.keepAlive() && !body.failed() && parser.is_done() ? Served::kNext : Served::kEnd;
}

bool Connection::finishBody(http::request_parser<http::buffer_body>& parser) {
  if (parser.is_done()) return true;
  char sink[16384];
  std::size_t drained = 0;
  while (!parser.is_done()) {
    if (drained > constants::kMaxDrainBytes) return false;
    auto& b = parser.get().body();
    b.data = sink;
    b.size = sizeof sink;
    if (readSome(stream_, buffer_, parser)) return false;
    drained += sizeof sink - b.size;
  }
  return true;
}


}  // namespace

void startConnection(const Engine& engine, net::io_context& loop, int fd,
                     std::string remoteAddress) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(engine, loop, fd, std::move(remoteAddress));
    connection->awaitRequest();
  } catch (...) {
    // No memory, or the loop cannot watch the socket: this connection is lost, no other.
    if (!connection) ::close(fd);
  }
}

void serveConnection(const Engine& engine, int fd, std::string remoteAddress) {
  net::io_context loop(1);
  startConnection(engine, loop, fd, std::move(remoteAddress));
  loop.run();
}

}  // namespace flagvault::frame
