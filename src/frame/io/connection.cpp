#include "frame/io/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/context/fiber.hpp>  // forced_unwind, of the fiber variant in use
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/console.hpp"
#include "common/metrics.hpp"
#include "frame/http/answer_head.hpp"
#include "frame/http/http_rules.hpp"
#include "frame/http/limits.hpp"
#include "frame/http/request_checks.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/ready.hpp"

namespace flagvault::frame {
namespace {

using runtime::LoopWaits;
using runtime::spawnCoroutine;
using runtime::Yield;

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Socket = net::generic::stream_protocol::socket;
using Parser = http::request_parser<http::buffer_body>;

constexpr std::size_t kHeaderLimit = kMaxHeaderBytes + kHeaderSlackBytes;
// The read buffer holds a whole header block, so the parser's limit is met before the
// buffer's; it also bounds a chunk-size line or trailer, which Beast does not limit.
constexpr std::size_t kBufferLimit = kHeaderLimit + 64 * 1024;
// How long, and how much, a refused connection's client may go on sending before it is closed.
constexpr std::chrono::milliseconds kRefusalDrain{500};
constexpr std::size_t kRefusalDrainBytes = 1 << 20;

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

// Writes a line for a connection lost to an exception. Logging may itself run out of memory;
// then the line is lost too, and nothing else can be done about it.
void logLost(const std::string& remote, std::string_view what) noexcept {
  try {
    logError("http: connection from " + remote + " closed: " + std::string(what));
  } catch (...) {
  }
}

// The protocol of `fd`, a connected stream socket of any family: TCP from the listener, a
// socket pair from the fuzzer.
net::generic::stream_protocol protocolOf(int fd, int family) {
  if (family == AF_INET || family == AF_INET6) {
    return net::generic::stream_protocol(family, IPPROTO_TCP);
  }
  if (family == AF_UNIX) return net::generic::stream_protocol(family, 0);
  int protocol = 0;
  socklen_t size = sizeof family;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
  size = sizeof protocol;
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
  return net::generic::stream_protocol(family, protocol);
}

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
  explicit ClientStream(Socket socket) : socket_(std::move(socket)) {}

  Socket& socket() { return socket_; }
  // The coroutine that serves the connection now, or null between its requests.
  void serveIn(const Yield* yield) { yield_ = yield; }
  // Where waits for the client are counted, if anywhere.
  void countWaitsIn(metrics::Gauge* gauge) { waiting_ = gauge; }

  // Reads what has arrived, without waiting (net::error::would_block when nothing has).
  std::size_t readNow(net::mutable_buffer buffer, error_code& ec) {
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
    return runtime::awaitReady(socket_, Socket::wait_read, deadline, *yield_);
  }

  // Sends every byte of `buffers`; fails only when the peer cannot take them.
  template <class ConstBuffers>
  void writeAll(const ConstBuffers& buffers, error_code& ec) {
    const std::size_t sent = net::write(socket_, buffers, asMuchAsTaken, ec);
    if (ec != net::error::would_block) return;
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(sent);
    CountedWait counted(waiting_);  // the peer reads slower than we write
    ec = {};
    net::async_write(socket_, rest, asMuchAsTaken, (*yield_)[ec]);
  }

  // SyncReadStream, for Beast's reads of the header block and the body.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    std::size_t n = socket_.read_some(buffers, ec);
    if (ec == net::error::would_block) {
      CountedWait counted(waiting_);
      ec = {};
      n = socket_.async_read_some(buffers, (*yield_)[ec]);
    }
    noteRead(n, net::buffer_size(buffers));
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Each write offers every byte left, and the socket takes what it can (Asio's default
  // offers at most 64 KiB a call).
  static std::size_t asMuchAsTaken(const error_code& ec, std::size_t) {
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

  Socket socket_;  // closes the descriptor when the connection ends
  const Yield* yield_ = nullptr;
  metrics::Gauge* waiting_ = nullptr;
  bool drained_ = true;
};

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

// The request body as a stream, read straight from the parser. Sends "100 Continue" the first
// time the handler asks for the body of a request that expects it.
class Body final : public ByteSource {
 public:
  Body(ClientStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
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
      const error_code ec = readSome(stream_, buffer_, parser_);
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
    error_code ec;
    stream_.writeAll(net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (ec) failed_ = "write: broken pipe";
    return !ec;
  }

  static std::string describe(const error_code& ec) {
    if (ec == http::error::partial_message || ec == net::error::eof) return "unexpected EOF";
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
        ec == http::error::buffer_overflow)
      return "malformed chunked encoding";
    return "read: " + ec.message();
  }

  ClientStream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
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
    error_code ec;
    stream_.writeAll(std::array{net::buffer(head), net::buffer(body)}, ec);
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

// One connection: its socket, what it has buffered of the next request, and, while a request
// is at hand, the coroutine that serves it. Owned by whatever waits on its behalf (the loop's
// watch of its socket, or its coroutine); the last owner to let go closes it.
class Connection final : public std::enable_shared_from_this<Connection>,
                         public Connections::Member {
 public:
  Connection(const Engine& engine, net::io_context& loop, Socket socket, std::string remote,
             Connections* set)
      : engine_(engine), loop_(loop), stream_(std::move(socket)), remote_(std::move(remote)),
        buffer_(kBufferLimit), set_(set) {
    if (engine_.measured()) {
      connectionsOpen().add(1);
      stream_.countWaitsIn(&requestsWaitingForClient());
    }
    if (set_ != nullptr) {
      opened_ = arrived_;
      set_->add(*this);
    }
  }
  ~Connection() {
    if (set_ != nullptr) set_->remove(*this);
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
          if (ec == net::error::operation_aborted && self->state_ == State::kClosing) {
            self->onReadable();  // asked to close: serves a request that has arrived first
            return;
          }
          if (ec) return;  // the peer has gone (or closed its side between requests)
          if (self->buffer_.size() == 0) self->arrived_ = Clock::now();  // a request's first byte
          self->buffer_.commit(n);
          self->stream_.noteRead(n, want);
          self->onReadable();
        });
  }

 private:
  // A connection's life. kIdle: the loop watches the socket for the next request, and no
  // coroutine runs. kServing: a coroutine serves every request at hand, then the connection
  // is idle again or ends. kClosing: a stop closed it while idle; a request that had begun
  // to arrive is still served, nothing after it. kCut: the socket is shut down, whatever runs
  // unwinds and nothing more is served. The connection ends when its last owner lets go.
  enum class State { kIdle, kServing, kClosing, kCut };
  // The one place the state changes; the transitions above are the only ones.
  void enter(State next) {
    assert(next == State::kCut || state_ != State::kCut);
    state_ = next;
  }

  enum class Served { kNext, kAwaitingInput, kEnd };
  // Buffers the next header block whole, reading only what has arrived. kComplete when it is
  // in the buffer; kIncomplete when more must arrive first; kClosed when the peer went away;
  // kTooLarge when it does not end within the header limit; kMalformed when it can never
  // become a request.
  enum class Block { kComplete, kIncomplete, kClosed, kTooLarge, kMalformed };

  void closeWhenIdle(Clock::time_point freshBefore) override {
    if (state_ != State::kIdle || (served_ == 0 && opened_ >= freshBefore)) return;
    enter(State::kClosing);
    error_code ignored;
    stream_.socket().cancel(ignored);  // the watch ends in onReadable, which looks once more
  }

  bool cut() override {
    const bool underWay = state_ == State::kServing || buffer_.size() > 0;
    enter(State::kCut);
    error_code ignored;
    stream_.socket().shutdown(Socket::shutdown_both, ignored);
    stream_.socket().cancel(ignored);
    return underWay;
  }

  void onReadable() {
    // Most wake-ups of an idle connection bring a part of a header block or nothing: that much
    // is read here, and a coroutine starts only for a request to serve.
    switch (bufferHeaderBlock()) {
      case Block::kIncomplete:
        // Closing: only a request begun goes on.
        if (state_ != State::kClosing || buffer_.size() > 0) awaitRequest();
        return;
      case Block::kClosed:
        return;
      default:
        break;
    }
    const State before = state_;
    try {
      enter(State::kServing);
      countServing(true);
      spawnCoroutine(loop_, [self = shared_from_this()](Yield yield) { self->serve(yield); });
    } catch (const std::bad_alloc&) {
      countServing(false);
      enter(before);
      logLost(remote_, "no memory for a coroutine to serve its request");
    }
  }

  // The set counts the connections whose coroutine runs, a cut one's until it has unwound.
  void countServing(bool serving) {
    if (set_ != nullptr) set_->servingChanged(serving);
  }

  // The coroutine's body: serves the requests at hand, then leaves the connection idle or
  // lets it close.
  void serve(const Yield& yield) {
    // The socket stays open as long as this coroutine: a request's waits watch it.
    LoopWaits waits(yield, &stream_.socket());
    stream_.serveIn(&yield);
    waits_ = &waits;
    Served served = Served::kEnd;
    try {
      served = serveRequests();
    } catch (const boost::context::detail::forced_unwind&) {
      throw;  // the loop is being torn down: the coroutine's stack must unwind
    } catch (const std::bad_alloc&) {
      logLost(remote_, "out of memory while serving a request");
    } catch (const ClientGone&) {
      // Given up under overload outside the chain's recovery (a side request's probe): its
      // client is gone, so there is nobody to tell.
    } catch (...) {
      // The chain recovers from what its handlers throw; what escapes here is the frame's.
      logLost(remote_, "unexpected exception while serving a request");
    }
    waits_ = nullptr;
    stream_.serveIn(nullptr);
    countServing(false);
    if (state_ == State::kCut || served != Served::kAwaitingInput) return;  // it ends
    enter(State::kIdle);
    awaitRequest();
  }

  Served serveRequests() {
    for (;;) {
      const Served served = serveOne();
      if (served != Served::kNext) return served;
      arrived_ = Clock::now();  // what the next request has sent so far came before this
      // A client that waits for each answer has sent nothing more yet: wait for it without a
      // coroutine rather than try a read that would find nothing.
      if (buffer_.size() == 0 && stream_.drained()) return Served::kAwaitingInput;
    }
  }

  // Reads and answers one request, if its header block is at hand.
  Served serveOne();
  Block bufferHeaderBlock();
  // Parses the buffered header block; a Served when the connection ends there instead.
  std::optional<Served> parseHeader(Parser& parser);
  // The request as the engine sees it, without its path, query and body yet.
  Request requestOf(const Parser::value_type& message) const;
  void answer(const Request& request, Writer& writer) const;
  // Whether the connection can serve another request once the answer has gone: reads what
  // the handler left of the body, up to the drain bound.
  bool bodyKeepable(Parser& parser, const Body& body);
  Served refuse(int status) {
    refuseAndClose(stream_, status);
    return Served::kEnd;
  }

  const Engine& engine_;
  net::io_context& loop_;
  ClientStream stream_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  HeaderScan scan_;  // of the header block being buffered, kept while the connection waits
  LoopWaits* waits_ = nullptr;  // the serving coroutine's, while there is one
  Connections* set_;
  // When the connection was accepted, then when the next request's first byte came.
  Clock::time_point arrived_ = Clock::now();
  Clock::time_point opened_;  // kept only with a set, for closeWhenIdle
  std::size_t served_ = 0;    // requests answered
  State state_ = State::kIdle;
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
    const std::size_t want = std::clamp<std::size_t>(buffer_.size(), 4096, 65536);
    error_code ec;
    const std::size_t n =
        stream_.readNow(buffer_.prepare(std::min(want, kBufferLimit - buffer_.size())), ec);
    if (ec == net::error::would_block) return Block::kIncomplete;
    if (ec) return Block::kClosed;
    buffer_.commit(n);
  }
}

Connection::Served Connection::serveOne() {
  switch (bufferHeaderBlock()) {
    case Block::kComplete: break;
    case Block::kIncomplete: return Served::kAwaitingInput;
    case Block::kClosed: return Served::kEnd;
    case Block::kMalformed: return refuse(400);
    case Block::kTooLarge: return refuse(431);
  }
  scan_ = HeaderScan();  // the next block starts after this one
  Parser parser;
  if (std::optional<Served> ended = parseHeader(parser)) return *ended;
  waits_->startRequest(arrived_);
  Request request = requestOf(parser.get());
  RequestVerdict verdict =
      checkRequest(request.method, request.target, request.version, request.headers);
  if (!verdict.accepted()) return refuse(400);
  request.path = std::move(verdict.path);
  request.rawQuery = std::move(verdict.rawQuery);
  Body body(stream_, buffer_, parser, verdict.expectContinue && !parser.is_done());
  request.body = &body;
  Writer writer(stream_, request.method == "HEAD", parser.keep_alive(), request.version < 11,
                [&] { return bodyKeepable(parser, body); }, set_);
  answer(request, writer);
  ++served_;
  return writer.keepAlive() && !body.failed() && parser.is_done() ? Served::kNext : Served::kEnd;
}

std::optional<Connection::Served> Connection::parseHeader(Parser& parser) {
  parser.header_limit(kBufferLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  try {
    http::read_header(stream_, buffer_, parser, ec);
  } catch (const std::length_error&) {
    return refuse(431);  // Beast keeps a field name or value in at most 64 KiB
  }
  if (!ec) return std::nullopt;
  const bool peerGone = ec == http::error::end_of_stream || ec == net::error::eof ||
                        ec.category() == boost::system::system_category();
  return peerGone ? Served::kEnd : refuse(400);
}

Request Connection::requestOf(const Parser::value_type& message) const {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  request.remoteAddress = remote_;
  request.waits = waits_;
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

void Connection::answer(const Request& request, Writer& writer) const {
  if (request.target == "*") {
    // OPTIONS * is the server's own: no chain, no access line.
    (void)writer.send(200, Headers(), {});
    return;
  }
  engine_.handle(request, writer);
}

bool Connection::bodyKeepable(Parser& parser, const Body& body) {
  if (parser.is_done()) return true;
  if (body.failed() || body.continuePending()) return false;
  if (!parser.chunked()) {
    const auto remaining = parser.content_length_remaining();
    if (!remaining || *remaining > kMaxDrainBytes) return false;
  }
  std::array<char, 16384> sink;
  for (std::size_t drained = 0; !parser.is_done();) {
    if (drained > kMaxDrainBytes) return false;
    auto& room = parser.get().body();
    room.data = sink.data();
    room.size = sink.size();
    if (readSome(stream_, buffer_, parser)) return false;
    drained += sink.size() - room.size;
  }
  return true;
}

}  // namespace

void exposeConnectionGauges() {
  connectionsOpen();
  requestsWaitingForClient();
}

Connections::~Connections() {
  if (!members_.empty()) {
    logError("internal error: the connections of a loop were torn down while open");
    std::abort();
  }
}

void Connections::add(Member& member) {
  members_.push_front(member);
  open_.fetch_add(1, std::memory_order_relaxed);
}

void Connections::remove(Member& member) {
  members_.erase(members_.iterator_to(member));
  if (members_.empty() && emptied_) {
    // Whoever waits for 0 may destroy the set as soon as it reads it: what the call needs is
    // taken out first.
    const std::function<void()> emptied = emptied_;
    open_.fetch_sub(1, std::memory_order_release);
    emptied();
    return;
  }
  open_.fetch_sub(1, std::memory_order_release);
}

void Connections::stop(std::function<void()> emptied) {
  stopping_ = true;
  emptied_ = std::move(emptied);
  closeIdle(Clock::now() - kFreshConnection);
  if (members_.empty() && emptied_) emptied_();
}

void Connections::closeIdle(Clock::time_point freshBefore) {
  // Closing may end a connection, which leaves the list: step on first.
  for (auto it = members_.begin(); it != members_.end();) {
    Member& member = *it++;
    member.closeWhenIdle(freshBefore);
  }
}

std::size_t Connections::cut() {
  std::size_t underWay = 0;
  for (auto it = members_.begin(); it != members_.end();) {
    Member& member = *it++;
    if (member.cut()) ++underWay;
  }
  return underWay;
}

void startConnection(const Engine& engine, net::io_context& loop, int fd,
                     std::string remoteAddress, Connections* set, int family) {
  bool adopted = false;
  try {
    Socket socket(loop);
    socket.assign(protocolOf(fd, family), fd);
    adopted = true;  // from here on the socket closes it, wherever it has moved
    socket.non_blocking(true);
    std::make_shared<Connection>(engine, loop, std::move(socket), remoteAddress, set)
        ->awaitRequest();
  } catch (const std::bad_alloc&) {
    logLost(remoteAddress, "no memory for its state");
    if (!adopted) ::close(fd);
  } catch (...) {
    // The loop cannot watch the socket: this connection is lost, no other.
    logLost(remoteAddress, "its socket cannot be watched");
    if (!adopted) ::close(fd);
  }
}

void serveConnection(const Engine& engine, int fd, std::string remoteAddress) {
  net::io_context loop(1);
  startConnection(engine, loop, fd, std::move(remoteAddress));
  loop.run();
}

}  // namespace flagvault::frame
