// Load generator for GET / with HTTP Basic credentials, for the overload part of bench/load.sh.
//
// Why not wrk or httperf: wrk keeps a fixed set of connections and sends the next request only
// after an answer (a closed loop), so it never offers more than the service takes and hides the
// wait of a request that could not be sent (coordinated omission). An open loop must open a new
// connection whenever every open one is busy, tens of thousands at a time under overload, and
// Debian's httperf stops at 1 024 descriptors (it waits with select()). This one is on Asio
// (epoll) and lifts its descriptor limit to the hard limit.
//
//   overload_load closed PORT SECONDS --conns N --users U [--threads T] [--addresses K]
//                 [--fresh]
//     Capacity: N keep-alive connections, connection i with the credentials of user u(i mod U),
//     each sending its next request as soon as the answer is in; with --fresh, each request on
//     a new connection, closed once answered (what clients that connect for every request
//     offer). Prints: requests, rps, p50_us, p99_us, errors (answers not the expected status
//     and broken connections), cpu_ms (its own CPU time), and the same under the names the
//     load parts read (per_second, status_errors, socket_errors, latency_p50_us,
//     latency_p99_us, latency_max_us), and ok, ok_per_second, non200 (answers not the expected
//     status), locked and duplicate (those of them whose body says "database is locked" or
//     "UNIQUE constraint failed").
//     What it sends (closed loop only), for the keep-alive parts of the load benchmark:
//       --path P           GET P rather than GET /
//       --user ID --password PW
//                          every request with these credentials rather than u0 .. u{U-1}
//       --no-auth          no credentials at all (answers 401)
//       --expect S         the status that counts as answered (default 200; 401 with --no-auth)
//       --makeflag TAG     POST /MakeFlag with a flag no request has sent before (TAG, the
//                          thread, the connection and a counter)
//
//   overload_load open PORT SECONDS --rate R --timeout-ms T --users U [--threads T]
//                 [--addresses K] [--fresh] [--give-up fin|rst] [--arrivals even|poisson]
//     R arrivals per second, evenly spaced (or with --arrivals poisson, exponential gaps from a
//     fixed seed). A request due goes out on an idle keep-alive connection if there is one, else
//     on a new connection; with --fresh always on a new one, closed with a FIN once answered.
//     Arrival k carries the credentials of user u(k mod U). Latency counts from the scheduled
//     time, so a late send is charged to the request. A request not answered completely within
//     T ms of its scheduled time is given up: its connection is closed with a FIN (nothing
//     unread left behind, which would turn the close into a reset), or with --give-up rst
//     reset, and not used again. Prints: scheduled, sent, ok (200 within T), goodput_rps (ok /
//     SECONDS), status_503 (503 answers that reached the client within T), other_status,
//     timeouts, connect_errors, socket_errors, p50_us, p99_us, max_us (of the ok answers), and
//     what tells whether the generator kept up: connections (opened), connect_timeouts (given
//     up while connecting), dispatch_lag_max_us (latest send against its schedule), cpu_ms (its
//     own CPU time).
//
// Every request comes from 127.0.0.1 and goes to the port on 127.0.0.1, or with --addresses K
// to 127.0.0.1 .. 127.0.0.K in turn (a service listening on every address): see targets().
// User ids u0 .. u{U-1} share one password. --threads T splits the connections, or the
// schedule's arrivals, over T threads, each with an event loop of its own.
//
// One thread by default: the generator shares the machine's cores with the service, so the
// request bytes are built once, answers are read by a small parser (status line,
// Content-Length, Connection), each connection owns its read buffer and time-out timer, and
// nothing is allocated per request on a reused connection.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The password every user id shares.
constexpr std::string_view kPassword = "overload secret";
// An answer's head must fit here; a longer head counts as a broken connection.
constexpr std::size_t kReadBuffer = 4096;

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// What the closed loop sends; the open loop always sends GET / as user u(k mod U).
struct Shape {
  std::string path = "/";
  std::string user, password;  // empty user: u0 .. u{U-1}
  bool noAuth = false;
  std::string makeflag;        // non-empty: POST /MakeFlag, distinct flags with this tag
};

std::string authorization(const std::string& user, std::string_view password) {
  return "Authorization: Basic " + base64(user + ":" + std::string(password)) + "\r\n";
}

// One request per user, built before the run (a MakeFlag request's head alone: its body is
// made for each send).
std::vector<std::string> buildRequests(std::size_t users, const Shape& shape) {
  std::vector<std::string> requests;
  const std::string line = shape.makeflag.empty() ? "GET " + shape.path : "POST /MakeFlag";
  const std::size_t count = shape.noAuth || !shape.user.empty() ? 1 : users;
  requests.reserve(count);
  for (std::size_t u = 0; u < count; ++u) {
    std::string auth;
    if (!shape.noAuth) {
      auth = shape.user.empty() ? authorization("u" + std::to_string(u), kPassword)
                                : authorization(shape.user, shape.password);
    }
    requests.push_back(line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                       (shape.makeflag.empty() ? "\r\n" : ""));
  }
  return requests;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Reads one answer at a time from the bytes a connection receives: the status, whether the
// connection stays open, and where the answer ends (Content-Length; without it, at the close).
class AnswerParser {
 public:
  enum class Step { kMore, kDone, kBroken };

  void reset() {
    have_ = 0;
    inBody_ = false;
    untilClose_ = false;
    errorBody_.clear();
  }
  // Where the next bytes go.
  asio::mutable_buffer space() {
    return inBody_ ? asio::buffer(buffer_)
                   : asio::buffer(buffer_.data() + have_, kReadBuffer - have_);
  }
  // The connection has received n more bytes into space().
  Step received(std::size_t n) {
    if (inBody_) {
      keepError(std::string_view(buffer_.data(), n));
      if (untilClose_) return Step::kMore;
      if (n > remaining_) return Step::kBroken;  // bytes nobody asked for
      remaining_ -= n;
      return remaining_ == 0 ? finish() : Step::kMore;
    }
    const std::size_t from = have_ >= 3 ? have_ - 3 : 0;
    have_ += n;
    const std::string_view seen(buffer_.data(), have_);
    const std::size_t end = seen.find("\r\n\r\n", from);
    if (end == std::string_view::npos) return have_ == kReadBuffer ? Step::kBroken : Step::kMore;
    if (!parseHead(seen.substr(0, end + 2))) return Step::kBroken;
    const std::size_t body = have_ - (end + 4);
    inBody_ = true;
    keepError(seen.substr(end + 4));
    if (untilClose_) return Step::kMore;
    if (body > remaining_) return Step::kBroken;
    remaining_ -= body;
    return remaining_ == 0 ? finish() : Step::kMore;
  }
  // The peer closed: the end of an answer that runs until the close.
  bool completeAtClose() const { return inBody_ && untilClose_; }
  // Only between answers: nothing of the next one has arrived.
  bool idle() const { return !inBody_ && have_ == 0; }
  int status() const { return status_; }
  bool keepAlive() const { return keepAlive_; }
  // The start of the body of an answer other than 200: what the error says.
  std::string_view errorBody() const { return errorBody_; }

 private:
  void keepError(std::string_view bytes) {
    if (status_ == 200 || errorBody_.size() >= kErrorBody) return;
    errorBody_.append(bytes.substr(0, kErrorBody - errorBody_.size()));
  }
  static constexpr std::size_t kErrorBody = 512;

  Step finish() {
    have_ = 0;
    inBody_ = false;
    return Step::kDone;
  }

  bool parseHead(std::string_view head) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.")) return false;
    status_ = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    keepAlive_ = statusLine[7] == '1';  // HTTP/1.1 keeps the connection unless told otherwise
    bool length = false;
    remaining_ = 0;
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
      const std::size_t next = head.find("\r\n", at);
      const std::string_view field = head.substr(at, next - at);
      at = next + 2;
      if (startsWithNoCase(field, "content-length:")) {
        remaining_ = std::strtoull(std::string(trim(field.substr(15))).c_str(), nullptr, 10);
        length = true;
      } else if (startsWithNoCase(field, "connection:")) {
        const std::string_view v = trim(field.substr(11));
        if (startsWithNoCase(v, "close")) keepAlive_ = false;
        if (startsWithNoCase(v, "keep-alive")) keepAlive_ = true;
      } else if (startsWithNoCase(field, "transfer-encoding:")) {
        return false;  // the service answers GET / with a length
      }
    }
    untilClose_ = !length && status_ != 204 && status_ != 304;
    if (untilClose_) keepAlive_ = false;
    return true;
  }

  std::array<char, kReadBuffer> buffer_{};
  std::size_t have_ = 0;
  bool inBody_ = false;
  bool untilClose_ = false;
  std::uint64_t remaining_ = 0;
  int status_ = 0;
  bool keepAlive_ = false;
  std::string errorBody_;
};

std::uint32_t micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX));
}

// What a run counts; each thread keeps its own, summed at the end.
struct Counts {
  std::uint64_t scheduled = 0, sent = 0, ok = 0, status503 = 0, otherStatus = 0, timeouts = 0,
                connectErrors = 0, connectTimeouts = 0, socketErrors = 0, connections = 0,
                locked = 0, duplicate = 0;
  std::uint32_t dispatchLagMaxUs = 0;
  std::vector<std::uint32_t> latenciesUs;  // of the 200 answers (closed: of every answer)

  void add(const Counts& o) {
    scheduled += o.scheduled;
    sent += o.sent;
    ok += o.ok;
    status503 += o.status503;
    otherStatus += o.otherStatus;
    timeouts += o.timeouts;
    connectErrors += o.connectErrors;
    connectTimeouts += o.connectTimeouts;
    socketErrors += o.socketErrors;
    connections += o.connections;
    locked += o.locked;
    duplicate += o.duplicate;
    dispatchLagMaxUs = std::max(dispatchLagMaxUs, o.dispatchLagMaxUs);
    latenciesUs.insert(latenciesUs.end(), o.latenciesUs.begin(), o.latenciesUs.end());
  }
};

std::uint32_t percentile(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The service's port on 127.0.0.1 .. 127.0.0.K. Connections made by connect() without a bind
// take a port of the client's range (about 28 000) per destination address and port, and a
// port stays taken for a minute after the client closes first (TIME_WAIT); each connect
// searches the range in the kernel, slower the fuller it is. Under overload the open loop
// opens and gives up thousands of connections a second, so a single destination would make
// the generator's own connects the bottleneck. The source address stays 127.0.0.1 (the local
// route's), so the service still sees one client address.
std::vector<tcp::endpoint> targets(unsigned short port, unsigned addresses) {
  std::vector<tcp::endpoint> out;
  for (unsigned i = 1; i <= addresses; ++i) {
    out.emplace_back(asio::ip::address_v4((127u << 24) | i), port);
  }
  return out;
}

// Closes a connection with a FIN: bytes left unread would make the kernel send a reset.
void closeGently(tcp::socket& socket) {
  if (!socket.is_open()) return;
  char sink[1024];
  while (::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  error_code ignored;
  socket.close(ignored);
}

// Closes a connection with a reset, as a client that is killed or times out hard does.
void closeHard(tcp::socket& socket) {
  if (!socket.is_open()) return;
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// ---- open loop ----

class OpenLoop {
 public:
  struct Options {
    const std::vector<tcp::endpoint>* targets;
    double seconds;
    double rate;           // this thread's arrivals per second
    std::uint64_t first;   // this thread's first arrival of the whole schedule
    std::uint64_t stride;  // arrivals of the whole schedule between two of this thread's
    Clock::duration timeout;
    bool fresh = false;     // a new connection for every request, closed once answered
    bool reset = false;     // a request given up is reset, not closed with a FIN
    bool poisson = false;   // exponential gaps between arrivals rather than even ones
  };

  OpenLoop(Options options, const std::vector<std::string>& requests, Clock::time_point start)
      : options_(options), requests_(requests), start_(start), arrivals_(io_) {
    const double total = options_.rate * static_cast<double>(options_.stride) * options_.seconds;
    // This thread's share of the arrivals k = first, first + stride, ... below R * SECONDS.
    const auto all = static_cast<std::uint64_t>(total);
    count_ =
        all > options_.first ? (all - options_.first + options_.stride - 1) / options_.stride : 0;
    if (options_.poisson) {
      // As many arrivals as fall within the run, at this thread's rate; the seed is the
      // thread's, so that two runs offer the same schedule.
      std::mt19937_64 random(options_.first + 1);
      std::exponential_distribution<double> gap(options_.rate);
      double at = gap(random);
      while (at < options_.seconds) {
        offsets_.push_back(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(at)));
        at += gap(random);
      }
      count_ = offsets_.size();
    }
    counts_.latenciesUs.reserve(count_);
  }

  Counts run() {
    armArrivals();
    io_.run();
    counts_.scheduled = next_;
    return std::move(counts_);
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io), deadline(io) {}
    tcp::socket socket;
    asio::steady_timer deadline;
    AnswerParser parser;
    Clock::time_point scheduled;
    bool connected = false;
    bool busy = false;  // a request is out and not yet answered or given up
    bool closed = false;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Clock::time_point due(std::uint64_t i) const {
    if (options_.poisson) return start_ + offsets_[i];
    const double k = static_cast<double>(options_.first + i * options_.stride);
    const double rate = options_.rate * static_cast<double>(options_.stride);
    return start_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k / rate));
  }

  void armArrivals() {
    if (next_ == count_) {
      maybeFinish();
      return;
    }
    arrivals_.expires_at(due(next_));
    arrivals_.async_wait([this](error_code ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      while (next_ < count_ && due(next_) <= now) {
        const Clock::time_point when = due(next_);
        counts_.dispatchLagMaxUs = std::max(counts_.dispatchLagMaxUs, micros(now - when));
        dispatch(when, options_.first + next_ * options_.stride);
        ++next_;
      }
      armArrivals();
    });
  }

  void dispatch(Clock::time_point scheduled, std::uint64_t arrival) {
    const std::string& request = requests_[arrival % requests_.size()];
    ++inFlight_;
    while (!idle_.empty()) {
      ConnPtr conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->closed) continue;
      begin(conn, scheduled);
      send(conn, request);
      return;
    }
    auto conn = std::make_shared<Conn>(io_);
    begin(conn, scheduled);
    const tcp::endpoint& to = (*options_.targets)[counts_.connections % options_.targets->size()];
    conn->socket.async_connect(to, [this, conn, &request](error_code ec) {
      if (conn->closed) return;  // given up while connecting
      if (ec) {
        ++counts_.connectErrors;
        end(conn, false);
        return;
      }
      conn->connected = true;
      error_code ignored;
      conn->socket.set_option(tcp::no_delay(true), ignored);
      send(conn, request);
      read(conn);
    });
    ++counts_.connections;
  }

  void begin(const ConnPtr& conn, Clock::time_point scheduled) {
    conn->busy = true;
    conn->scheduled = scheduled;
    conn->deadline.expires_at(scheduled + options_.timeout);
    conn->deadline.async_wait([this, conn](error_code ec) {
      // A deadline moved on (the next request on this connection) is not this one's.
      if (ec || !conn->busy || conn->closed || conn->deadline.expiry() > Clock::now()) return;
      ++counts_.timeouts;
      if (!conn->connected) ++counts_.connectTimeouts;
      end(conn, false, options_.reset);
    });
  }

  void send(const ConnPtr& conn, const std::string& request) {
    asio::async_write(conn->socket, asio::buffer(request),
                      [this, conn](error_code ec, std::size_t) {
                        if (conn->closed) return;
                        if (ec) {
                          ++counts_.socketErrors;
                          end(conn, false);
                          return;
                        }
                        ++counts_.sent;
                      });
  }

  // One read is always pending on a connected socket, also while it is idle, so that the
  // service's close of an idle connection is seen before the connection is reused.
  void read(const ConnPtr& conn) {
    conn->socket.async_read_some(conn->parser.space(), [this, conn](error_code ec, std::size_t n) {
      if (conn->closed) return;
      if (ec) {
        if (conn->busy && ec == asio::error::eof && conn->parser.completeAtClose()) {
          if (Clock::now() > conn->deadline.expiry()) {
            ++counts_.timeouts;
          } else {
            answered(conn);
          }
        } else if (conn->busy) {
          ++counts_.socketErrors;
        }
        end(conn, false);
        return;
      }
      if (!conn->busy) {  // bytes nobody asked for
        end(conn, false);
        return;
      }
      switch (conn->parser.received(n)) {
        case AnswerParser::Step::kMore:
          break;
        case AnswerParser::Step::kBroken:
          ++counts_.socketErrors;
          end(conn, false);
          return;
        case AnswerParser::Step::kDone:
          if (Clock::now() > conn->deadline.expiry()) {
            // Complete, but after the time-out whose timer this loop had no turn to run yet.
            ++counts_.timeouts;
            end(conn, false);
            return;
          }
          answered(conn);
          if (!conn->parser.keepAlive() || options_.fresh) {
            end(conn, false);
            return;
          }
          end(conn, true);
          break;
      }
      read(conn);
    });
  }

  void answered(const ConnPtr& conn) {
    const int status = conn->parser.status();
    if (status == 200) {
      ++counts_.ok;
      counts_.latenciesUs.push_back(micros(Clock::now() - conn->scheduled));
    } else if (status == 503) {
      ++counts_.status503;
    } else {
      ++counts_.otherStatus;
    }
  }

  // The request on conn is over; the connection goes back to the idle ones or is closed, with
  // a reset when `hard`.
  void end(const ConnPtr& conn, bool keep, bool hard = false) {
    if (conn->busy) {
      conn->busy = false;
      --inFlight_;
    }
    if (keep) {
      conn->deadline.cancel();
      idle_.push_back(conn);
    } else if (!conn->closed) {
      conn->closed = true;
      conn->deadline.cancel();
      if (hard) {
        closeHard(conn->socket);
      } else {
        closeGently(conn->socket);
      }
    }
    maybeFinish();
  }

  void maybeFinish() {
    if (next_ == count_ && inFlight_ == 0) {
      for (auto& conn : idle_) closeGently(conn->socket);
      idle_.clear();
      io_.stop();
    }
  }

  Options options_;
  const std::vector<std::string>& requests_;
  Clock::time_point start_;
  asio::io_context io_{1};
  asio::steady_timer arrivals_;
  std::uint64_t count_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t inFlight_ = 0;
  std::vector<ConnPtr> idle_;
  std::vector<Clock::duration> offsets_;  // with poisson: each arrival's time from the start
  Counts counts_;
};

// ---- closed loop ----

class ClosedLoop {
 public:
  ClosedLoop(const std::vector<tcp::endpoint>& targets, Clock::time_point end,
             std::vector<const std::string*> requests, bool fresh, int expect,
             std::string makeflag)
      : targets_(targets),
        end_(end),
        requests_(std::move(requests)),
        fresh_(fresh),
        expect_(expect),
        makeflag_(std::move(makeflag)),
        stop_(io_) {
    counts_.latenciesUs.reserve(1 << 20);
  }

  Counts run() {
    for (const std::string* request : requests_) open(std::make_shared<Conn>(io_, *request));
    stop_.expires_at(end_);
    stop_.async_wait([this](error_code) { io_.stop(); });
    io_.run();
    return std::move(counts_);
  }

 private:
  struct Conn {
    Conn(asio::io_context& io, const std::string& r) : socket(io), request(r) {}
    tcp::socket socket;
    const std::string& request;
    std::string made;  // a MakeFlag request: the head and this send's body
    AnswerParser parser;
    Clock::time_point sentAt;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  void open(const ConnPtr& conn) {
    const tcp::endpoint& to = targets_[counts_.connections++ % targets_.size()];
    conn->socket.async_connect(to, [this, conn](error_code ec) {
      if (ec) {
        ++counts_.connectErrors;
        return;  // this connection's share of the load stops
      }
      error_code ignored;
      conn->socket.set_option(tcp::no_delay(true), ignored);
      send(conn);
    });
  }

  void send(const ConnPtr& conn) {
    if (Clock::now() >= end_) return;
    conn->sentAt = Clock::now();
    conn->parser.reset();
    const std::string* bytes = &conn->request;
    if (!makeflag_.empty()) {
      // Distinct within a run: the loop's address and its counter (the tag tells runs apart).
      const std::string body = "{\"flag\":\"" + makeflag_ + " " +
                               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + " " +
                               std::to_string(made_++) + "\"}";
      conn->made = conn->request + "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
      bytes = &conn->made;
    }
    asio::async_write(conn->socket, asio::buffer(*bytes),
                      [this, conn](error_code ec, std::size_t) {
                        if (ec) return broken(conn);
                        read(conn);
                      });
  }

  void read(const ConnPtr& conn) {
    conn->socket.async_read_some(conn->parser.space(), [this, conn](error_code ec, std::size_t n) {
      AnswerParser::Step step = AnswerParser::Step::kBroken;
      if (!ec) {
        step = conn->parser.received(n);
      } else if (ec == asio::error::eof && conn->parser.completeAtClose()) {
        step = AnswerParser::Step::kDone;
      }
      if (step == AnswerParser::Step::kMore) return read(conn);
      if (step == AnswerParser::Step::kBroken) return broken(conn);
      ++counts_.sent;
      counts_.latenciesUs.push_back(micros(Clock::now() - conn->sentAt));
      if (conn->parser.status() == expect_) {
        ++counts_.ok;
      } else {
        ++counts_.otherStatus;
        // What a refused MakeFlag says: the ledger's busy time-out ran out, or the text was
        // stored before (which distinct flags must never meet).
        const std::string_view said = conn->parser.errorBody();
        if (said.find("database is locked") != std::string_view::npos) ++counts_.locked;
        if (said.find("UNIQUE constraint failed") != std::string_view::npos) ++counts_.duplicate;
      }
      if (conn->parser.keepAlive() && !ec && !fresh_) return send(conn);
      reopen(conn);
    });
  }

  void broken(const ConnPtr& conn) {
    ++counts_.socketErrors;
    reopen(conn);
  }

  void reopen(const ConnPtr& conn) {
    closeGently(conn->socket);
    if (Clock::now() < end_) open(std::make_shared<Conn>(io_, conn->request));
  }

  const std::vector<tcp::endpoint>& targets_;
  Clock::time_point end_;
  std::vector<const std::string*> requests_;
  bool fresh_;
  int expect_;
  std::string makeflag_;
  std::uint64_t made_ = 0;
  asio::io_context io_{1};
  asio::steady_timer stop_;
  Counts counts_;
};

// ---- command line ----

[[noreturn]] void usage() {
  std::fputs(
      "usage: overload_load closed PORT SECONDS --conns N --users U [--threads T] [--addresses K]\n"
      "                         [--fresh] [--path P] [--user ID --password PW | --no-auth]\n"
      "                         [--expect STATUS] [--makeflag TAG]\n"
      "       overload_load open PORT SECONDS --rate R --timeout-ms T --users U [--threads T]\n"
      "                         [--addresses K] [--fresh] [--give-up fin|rst]\n"
      "                         [--arrivals even|poisson]\n",
      stderr);
  std::exit(2);
}

double number(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0)) usage();
  return v;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

template <class Loop>
Counts runThreads(std::vector<std::unique_ptr<Loop>>& loops) {
  std::vector<Counts> each(loops.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    threads.emplace_back([&, i] { each[i] = loops[i]->run(); });
  }
  for (auto& t : threads) t.join();
  Counts all;
  for (auto& c : each) all.add(c);
  return all;
}

void print(const char* name, std::uint64_t v) { std::printf("%s %" PRIu64 "\n", name, v); }

// The generator's own CPU time, user and system, in milliseconds: its share of the cores it
// shares with the service.
std::uint64_t cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 +
           static_cast<std::uint64_t>(t.tv_usec) / 1000;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) usage();
  const std::string_view mode = argv[1];
  const auto port = static_cast<unsigned short>(number(argv[2]));
  const double seconds = number(argv[3]);
  double conns = 0, rate = 0, timeoutMs = 0, users = 0, threadCount = 1, addresses = 1;
  bool fresh = false, reset = false, poisson = false;
  Shape shape;
  double expect = 0;
  for (int i = 4; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--fresh" || option == "--no-auth") {
      (option == "--fresh" ? fresh : shape.noAuth) = true;
      --i;  // a flag, without a value
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string_view text = argv[i + 1];
    if (option == "--path" && text.starts_with("/")) {
      shape.path = text;
      continue;
    }
    if (option == "--user" || option == "--password" || option == "--makeflag") {
      if (text.empty()) usage();
      (option == "--user" ? shape.user : option == "--password" ? shape.password : shape.makeflag) =
          text;
      continue;
    }
    if (option == "--expect") {
      expect = number(argv[i + 1]);
      continue;
    }
    if (option == "--give-up" && (text == "fin" || text == "rst")) {
      reset = text == "rst";
      continue;
    }
    if (option == "--arrivals" && (text == "even" || text == "poisson")) {
      poisson = text == "poisson";
      continue;
    }
    const double v = number(argv[i + 1]);
    if (option == "--conns")
      conns = v;
    else if (option == "--rate")
      rate = v;
    else if (option == "--timeout-ms")
      timeoutMs = v;
    else if (option == "--users")
      users = v;
    else if (option == "--threads")
      threadCount = v;
    else if (option == "--addresses")
      addresses = v;
    else
      usage();
  }
  if (users < 1 || threadCount < 1 || addresses < 1 || addresses > 254) usage();
  if (shape.user.empty() != shape.password.empty() || (shape.noAuth && !shape.user.empty()))
    usage();
  if (expect == 0) expect = shape.noAuth ? 401 : 200;
  raiseDescriptorLimit();
  const std::vector<std::string> requests =
      buildRequests(static_cast<std::size_t>(users), shape);
  const auto threads = static_cast<std::size_t>(threadCount);
  const std::vector<tcp::endpoint> to = targets(port, static_cast<unsigned>(addresses));
  // A moment for the threads to start before the first arrival.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);

  if (mode == "closed") {
    if (conns < 1) usage();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::vector<const std::string*>> shares(threads);
    for (std::size_t c = 0; c < static_cast<std::size_t>(conns); ++c) {
      shares[c % threads].push_back(&requests[c % requests.size()]);
    }
    std::vector<std::unique_ptr<ClosedLoop>> loops;
    for (auto& share : shares) {
      loops.push_back(std::make_unique<ClosedLoop>(to, end, std::move(share), fresh,
                                                   static_cast<int>(expect), shape.makeflag));
    }
    Counts all = runThreads(loops);
    const std::uint64_t p50 = percentile(all.latenciesUs, 0.50);
    const std::uint64_t p99 = percentile(all.latenciesUs, 0.99);
    const auto& l = all.latenciesUs;
    const std::uint64_t max = l.empty() ? 0 : *std::max_element(l.begin(), l.end());
    print("requests", all.sent);
    std::printf("rps %.0f\n", static_cast<double>(all.sent) / seconds);
    std::printf("per_second %.1f\n", static_cast<double>(all.sent) / seconds);
    print("p50_us", p50);
    print("p99_us", p99);
    print("latency_p50_us", p50);
    print("latency_p99_us", p99);
    print("latency_max_us", max);
    print("errors", all.otherStatus + all.socketErrors + all.connectErrors);
    print("status_errors", all.otherStatus);
    print("socket_errors", all.socketErrors + all.connectErrors);
    print("ok", all.ok);
    std::printf("ok_per_second %.1f\n", static_cast<double>(all.ok) / seconds);
    print("non200", all.otherStatus);
    print("locked", all.locked);
    print("duplicate", all.duplicate);
    print("cpu_ms", cpuMs());
    return 0;
  }
  // The open loop's shape is fixed: GET / with a user of its own for each arrival.
  if (shape.noAuth || !shape.user.empty() || !shape.makeflag.empty() || shape.path != "/")
    usage();
  if (mode != "open" || rate <= 0 || timeoutMs <= 0) usage();
  std::vector<std::unique_ptr<OpenLoop>> loops;
  for (std::size_t t = 0; t < threads; ++t) {
    OpenLoop::Options o{&to,
                        seconds,
                        rate / static_cast<double>(threads),
                        t,
                        threads,
                        std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(timeoutMs)),
                        fresh,
                        reset,
                        poisson};
    loops.push_back(std::make_unique<OpenLoop>(o, requests, start));
  }
  Counts all = runThreads(loops);
  print("scheduled", all.scheduled);
  print("sent", all.sent);
  print("ok", all.ok);
  std::printf("goodput_rps %.0f\n", static_cast<double>(all.ok) / seconds);
  print("status_503", all.status503);
  print("other_status", all.otherStatus);
  print("timeouts", all.timeouts);
  print("connect_errors", all.connectErrors);
  print("socket_errors", all.socketErrors);
  print("p50_us", percentile(all.latenciesUs, 0.50));
  print("p99_us", percentile(all.latenciesUs, 0.99));
  print("max_us", all.latenciesUs.empty()
                      ? 0
                      : *std::max_element(all.latenciesUs.begin(), all.latenciesUs.end()));
  print("connections", all.connections);
  print("connect_timeouts", all.connectTimeouts);
  print("dispatch_lag_max_us", all.dispatchLagMaxUs);
  print("cpu_ms", cpuMs());
  return 0;
}
