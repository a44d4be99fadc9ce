#pragma once
// Serving one accepted connection on its event loop: requests one after another on a
// persistent connection, each parsed by Beast, checked for the framing rules the server keeps,
// and answered by the engine.
//
// An idle connection holds no coroutine and no stack: the loop watches its socket and reads
// what arrives until a header block is complete. Only then does a coroutine start
// (coroutine.hpp), which serves every request whose header block is at hand; when its client's
// body has not arrived, or the client does not read its answer, the coroutine suspends in
// Asio's asynchronous read or write on the socket, and anything the request waits for inside
// the service suspends it through the request's Waits. When no further request is at hand the
// coroutine ends and the connection is idle again. Everything runs on the loop's one thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/waits.hpp"
#include "frame/chain/engine.hpp"
#include "frame/io/connection_set.hpp"

namespace flagvault::frame {

// Takes over `fd`, a connected stream socket, and serves it on `loop` (whose thread must be the
// caller's, or the loop not running yet) until the peer goes or an answer closes it; then the
// descriptor is closed. `remoteAddress` is "host:port" of the peer. `set`, if any, is `loop`'s
// set of the listener's connections, and must outlive the connection. Never throws: when
// nothing can be had to serve it, the connection is closed.
// `family`: the socket's address family when the caller knows it (0, AF_UNSPEC: asked of the
// socket, two system calls).
void startConnection(const Engine& engine, boost::asio::io_context& loop, int fd,
                     std::string remoteAddress, Connections* set = nullptr,
                     int family = 0);

// Serves the connection to its end on a loop of its own on the calling thread: the same path
// as above, for tools and the request fuzzer.
void serveConnection(const Engine& engine, int fd, std::string remoteAddress);

}  // namespace flagvault::frame
