#include "frame/io/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "frame/chain/context.hpp"
#include "frame/chain/engine.hpp"
#include "frame/chain/mode.hpp"
#include "gate.hpp"

namespace flagvault::frame {
namespace {

using namespace std::chrono_literals;

// A connection served on a loop of its own thread, its client the other end of a socket pair.
// The routes: POST /echo answers the body it read ("cut" with a 400 when the body could not be
// read whole); GET /wait waits, watching its client, until release() or 5 s, and answers how
// the wait ended.
class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : saved_(mode()), engine_(/*bare=*/true) {
    setMode(Mode::kTest);
    engine_.addRoute("POST", "/echo", [](Context& c) {
      std::string body;
      char chunk[256];
      for (;;) {
        Result<std::size_t> n = c.request().body->read(chunk, sizeof chunk);
        if (!n) {
          c.render(400, "text/plain", "cut");
          return;
        }
        if (n.value() == 0) break;
        body.append(chunk, n.value());
      }
      c.render(200, "text/plain", body);
    }, "echo");
    engine_.addRoute("GET", "/wait", [this](Context& c) {
      Waits& waits = *c.request().waits;
      waitingStarted_.set_value();
      const WaitEnd end = gate_.await(waits, Clock::now() + 5s, /*watch=*/true);
      waitEnded_.set_value(end);
      c.render(200, "text/plain", end == WaitEnd::kDone ? "released" : "not released");
    }, "wait");
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    timeval limit{5, 0};  // a test that waits for an answer that never comes fails, not hangs
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { loop_.run(); });
    post([this, fd = fds[1]] { startConnection(engine_, loop_, fd, "peer:1", &set_); });
  }

  ~ConnectionTest() override {
    ::close(client_);
    // The connection goes with its client; the set must be empty before it is destroyed.
    awaitClosed();
    work_.reset();
    thread_.join();
    setMode(saved_);
  }

  // Runs `f` on the loop's thread and waits for it.
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    boost::asio::post(loop_, [&task] { task(); });
    return done.get();
  }
  template <class F>
  void post(F f) {
    boost::asio::post(loop_, std::move(f));
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // One answer, read to the end of its body (Content-Length), or what came before the peer
  // closed.
  std::string answer() {
    for (;;) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t field = pending_.find("Content-Length: ");
        std::size_t length = 0;
        if (field != std::string::npos && field < end) {
          length = std::stoul(pending_.substr(field + 16));
        }
        if (pending_.size() >= end + 4 + length) {
          std::string one = pending_.substr(0, end + 4 + length);
          pending_.erase(0, one.size());
          return one;
        }
      }
      if (!readMore()) return std::exchange(pending_, "");
    }
  }
  // Whether the connection's end closes after what has been read: nothing more comes.
  bool closedAfter() { return pending_.empty() && !readMore(); }

  bool readMore() {
    char chunk[4096];
    const ssize_t n = ::read(client_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void release() { gate_.open(); }

  // Sends GET /wait and returns once its handler waits.
  void startWaiting() {
    send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    waitingStarted_.get_future().wait();
  }
  // How the handler's wait ended, within 4 s; nullopt when it has not.
  std::optional<WaitEnd> waitEnd() {
    auto ended = waitEnded_.get_future();
    if (ended.wait_for(4s) != std::future_status::ready) return std::nullopt;
    return ended.get();
  }
  // Waits up to 5 s for the set's connections to end; how many are left.
  std::size_t awaitClosed() {
    for (int i = 0; i < 500 && set_.open() != 0; ++i) std::this_thread::sleep_for(10ms);
    return set_.open();
  }

  Mode saved_;
  Engine engine_;
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  std::thread thread_;
  Connections set_;
  int client_ = -1;
  std::string pending_;
  testkit::Gate gate_;  // the one GET /wait waits at
  std::promise<void> waitingStarted_;
  std::promise<WaitEnd> waitEnded_;
};

std::string echo(std::string_view body, std::string_view extra = "") {
  return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

bool answered(const std::string& answer, std::string_view status, std::string_view body) {
  return answer.starts_with("HTTP/1.1 " + std::string(status)) && answer.ends_with(body);
}

TEST_F(ConnectionTest, KeepsTheConnectionForRequestsOneAfterAnother) {
  for (const char* body : {"first", "second", ""}) {
    SCOPED_TRACE(body);
    send(echo(body));
    const std::string got = answer();
    EXPECT_TRUE(answered(got, "200", body)) << got;
  }
  EXPECT_EQ(set_.open(), 1u);
}

TEST_F(ConnectionTest, AnswersPipelinedRequestsInOrder) {
  send(echo("one") + echo("two") + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" + echo("three"));
  EXPECT_TRUE(answered(answer(), "200", "one"));
  EXPECT_TRUE(answered(answer(), "200", "two"));
  EXPECT_TRUE(answer().starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(answered(answer(), "200", "three"));
}

TEST_F(ConnectionTest, SendsContinueOnlyWhenTheBodyIsRead) {
  send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(answer(), "HTTP/1.1 100 Continue\r\n\r\n");
  send("body");
  EXPECT_TRUE(answered(answer(), "200", "body"));
}

TEST_F(ConnectionTest, ABodyCutShortEndsTheConnectionAfterItsAnswer) {
  send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");
  ::shutdown(client_, SHUT_WR);
  const std::string got = answer();
  EXPECT_TRUE(answered(got, "400", "cut")) << got;
  EXPECT_TRUE(closedAfter());
}

TEST_F(ConnectionTest, AWaitWatchingItsClientEndsWhenTheClientLeaves) {
  startWaiting();
  ::shutdown(client_, SHUT_RDWR);
  const std::optional<WaitEnd> end = waitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, WaitEnd::kClientLeft);
}

// A stop in each state a connection can be in: what the client sees.
TEST_F(ConnectionTest, AStopLetsWhatIsUnderWayFinishThenCloses) {
  // Served once, then idle: it closes at once.
  send(echo("a"));
  EXPECT_TRUE(answered(answer(), "200", "a"));
  // The next request is under way, waiting: it is answered, with the connection's end.
  startWaiting();
  bool emptied = false;
  onLoop([this, &emptied] { set_.stop([&emptied] { emptied = true; }); });
  EXPECT_FALSE(onLoop([&emptied] { return emptied; }));
  release();
  const std::string got = answer();
  EXPECT_TRUE(answered(got, "200", "released")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(closedAfter());
  EXPECT_EQ(awaitClosed(), 0u);
  EXPECT_TRUE(onLoop([&emptied] { return emptied; }));
}

TEST_F(ConnectionTest, AStopLeavesAFreshConnectionItsFirstRequest) {
  onLoop([this] { set_.stop(); });
  send(echo("late"));
  const std::string got = answer();
  EXPECT_TRUE(answered(got, "200", "late")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(closedAfter());
}

TEST_F(ConnectionTest, AStopClosesAnIdleConnectionButServesARequestBegun) {
  send(echo("a"));
  EXPECT_TRUE(answered(answer(), "200", "a"));
  send("POST /echo HTTP/1.1\r\nHost: x\r\n");  // half a header block, there before the stop
  onLoop([this] { set_.stop(); });
  send("Content-Length: 1\r\n\r\nb");
  const std::string got = answer();
  EXPECT_TRUE(answered(got, "200", "b")) << got;
  EXPECT_TRUE(closedAfter());
}

TEST_F(ConnectionTest, ACutEndsARequestUnderWayWithoutAnAnswer) {
  startWaiting();
  EXPECT_EQ(onLoop([this] { return set_.cut(); }), 1u);
  const std::optional<WaitEnd> end = waitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, WaitEnd::kClientLeft);
  EXPECT_EQ(answer(), "");
  EXPECT_EQ(awaitClosed(), 0u);
}

TEST_F(ConnectionTest, ACutOfAnIdleConnectionCountsNoRequest) {
  send(echo("a"));
  EXPECT_TRUE(answered(answer(), "200", "a"));
  EXPECT_EQ(onLoop([this] { return set_.cut(); }), 0u);
  EXPECT_TRUE(closedAfter());
}

}  // namespace
}  // namespace flagvault::frame
