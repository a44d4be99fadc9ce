#include "frame/io/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cassert>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/console.hpp"
#include "common/metrics.hpp"
#include "frame/http/http_rules.hpp"
#include "frame/http/limits.hpp"
#include "frame/http/request_checks.hpp"
#include "frame/io/client_stream.hpp"
#include "frame/io/exchange.hpp"
#include "runtime/loops/coroutine.hpp"

namespace flagvault::frame {
namespace {

using runtime::LoopWaits;
using runtime::spawnCoroutine;
using runtime::Yield;

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using Socket = net::generic::stream_protocol::socket;
using Parser = RequestParser;

constexpr std::size_t kHeaderLimit = kMaxHeaderBytes + kHeaderSlackBytes;
// The read buffer holds a whole header block, so the parser's limit is met before the
// buffer's; it also bounds a chunk-size line or trailer, which Beast does not limit.
constexpr std::size_t kBufferLimit = kHeaderLimit + 64 * 1024;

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
    if (gauges_ != nullptr) {
      gauges_->open.add(1);
      stream_.countWaitsIn(&gauges_->waitingForClient);
    }
    if (set_ != nullptr) {
      opened_ = arrived_;
      set_->add(*this);
    }
  }
  ~Connection() {
    if (set_ != nullptr) set_->remove(*this);
    if (gauges_ != nullptr) gauges_->open.add(-1);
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
    // Only what derives from std::exception is caught: what does not (the coroutine's stack
    // unwound as its loop is torn down) must go on.
    try {
      served = serveRequests();
    } catch (const std::bad_alloc&) {
      logLost(remote_, "out of memory while serving a request");
    } catch (const std::exception&) {
      // Given up under overload outside the chain's recovery (a side request's probe): its
      // client is gone, so there is nobody to tell. Anything else escaped the chain, which
      // recovers from what its handlers throw: the frame's own fault.
      if (!waits.clientLeft()) logLost(remote_, "unexpected exception while serving a request");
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
  const Engine::ConnectionGauges* gauges_ = engine_.connectionGauges();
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
