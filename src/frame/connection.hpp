#pragma once
// Serving one accepted connection: requests one after another on a persistent connection,
// each parsed by Beast, checked for the framing rules the server keeps, and answered by the
// engine.
//
// A connection holds a thread only while it has work. A request header block is read without
// blocking, and when it is not complete yet (or the next request has not begun) the
// connection reports that it waits for input, keeping what it has read, so that the caller
// can park it in a poller. Once a header block is complete, the request runs in a task
// (task.hpp): when its body has not arrived yet or the client does not read its answer, the
// task waits and the connection again reports that it waits; the next call resumes it.

#include <memory>
#include <string>

#include "frame/engine.hpp"
#include "frame/task.hpp"

namespace flagvault::frame {

class Connection {
 public:
  // `fd` is a connected stream socket, now owned; `remoteAddress` is "host:port" of the peer.
  // `watch` adds a descriptor to the poller's set under this connection (task.hpp); without
  // one, requests run on the calling thread and wait in poll().
  Connection(const Engine& engine, int fd, std::string remoteAddress, Task::Watch watch = {});
  ~Connection();  // closes the descriptor
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Progress { kAwaitingInput, kFinished };

  // Serves every request whose header block has arrived, or resumes the request that waits.
  // kAwaitingInput: call again once the socket reports an event (readable, writable, or one of
  // the added descriptors). kFinished: the connection is done and only waits to be destroyed.
  // `peerHungUp`: the peer has ended its side, so its end of input must be read now, as no
  // further readiness may be announced for it.
  Progress serveAvailable(bool peerHungUp = false);

  int fd() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

// Serves the connection to its end on the calling thread, waiting for input in poll().
void serveConnection(const Engine& engine, int fd, std::string remoteAddress);

}  // namespace flagvault::frame
