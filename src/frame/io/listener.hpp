#pragma once
// The listeners: plain TCP on every interface (IPv6 and IPv4 on one dual-stack socket where the
// system has IPv6), connections spread over the event loops (runtime/event_loops.hpp), no
// time-outs.

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "frame/chain/engine.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/event_loops.hpp"

namespace flagvault::frame {

// Opens a listening socket for `address` (":" followed by a port number or service name).
// The error text names the address and the system's reason.
Result<int> listenTcp(std::string_view address);

// The address of a listener from "host:port", "[IPv6]:port" or ":port" (every interface), in
// the form listenTcp() takes; nullopt when it is not one (no port, a port that is not a number
// from 1 to 65535, unbalanced brackets).
std::optional<std::string> parseListenAddress(std::string_view text);

// Accepts connections on listening sockets and hands each to the event loops in turn, which
// serve it (connection.hpp). Accepting runs on the thread that calls run(), one coroutine per
// listener; a temporary failure (no descriptors left) is logged and retried after 5 ms,
// doubling up to 1 s.
//
// Thread safety: serve() before run(); stop() from any thread.
class Server {
 public:
  // `loops` must outlive the server.
  explicit Server(runtime::EventLoops& loops);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts on `listener` (which stays the caller's) for `engine` (which must outlive the
  // server) once run() runs. `ended` is called on run()'s thread with the error that ends
  // accepting on it for good; the other listeners go on. Fails when the socket cannot be used.
  [[nodiscard]] Status serve(const Engine& engine, int listener,
                             std::function<void(const Error&)> ended);
  // Accepts on the calling thread until stop().
  void run();
  void stop();

 private:
  struct Accepting;
  // Accepts on one listener until it fails for good; returns why.
  Error acceptAll(const Engine& engine, int listener, Accepting& accepting,
                  const runtime::Yield& yield);

  runtime::EventLoops& loops_;
  boost::asio::io_context context_{1};
  std::vector<std::unique_ptr<Accepting>> accepting_;
};

}  // namespace flagvault::frame
