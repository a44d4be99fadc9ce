#pragma once
// The listener: plain TCP on every interface (IPv6 and IPv4 on one dual-stack socket where the
// system has IPv6), connections spread over the event loops (event_loops.hpp), no time-outs.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "frame/chain/engine.hpp"

namespace flagvault::frame {

// Opens a listening socket for `address` (":" followed by a port number or service name).
// The error text names the address and the system's reason.
Result<int> listenTcp(std::string_view address);

// The address of a listener from "host:port", "[IPv6]:port" or ":port" (every interface), in
// the form listenTcp() takes; nullopt when it is not one (no port, a port that is not a number
// from 1 to 65535, unbalanced brackets).
std::optional<std::string> parseListenAddress(std::string_view text);

// Starts the process's event loops, one per core, on the first call (later calls share
// them), and accepts on `listener`, on the calling thread, until
// accepting fails for good, handing each connection to the loops in turn. Temporary failures (no
// descriptors left) are logged and retried after 5 ms, doubling up to 1 s. Returns the error
// that ended serving.
Error serveListener(const Engine& engine, int listener);

}  // namespace flagvault::frame
