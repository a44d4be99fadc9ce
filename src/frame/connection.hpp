#pragma once
// Serving one accepted connection: requests one after another on a persistent connection,
// each parsed by Beast, checked for the framing rules the server keeps, and answered by the
// engine. Returns when the connection is done; closes the descriptor.

#include <string>

#include "frame/engine.hpp"

namespace flagvault::frame {

// `fd` is a connected stream socket; `remoteAddress` is "host:port" of the peer.
void serveConnection(const Engine& engine, int fd, std::string remoteAddress);

}  // namespace flagvault::frame
