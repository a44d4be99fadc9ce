#pragma once
// The access line: what the request logger writes for every request that runs a chain. Pure
// formatting pieces, tested without a socket, and the line itself.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/message.hpp"

namespace flagvault::frame {

// The latency as the access line shows it: cut down (over 1 min to 10 s, over 1 s to 10 ms,
// over 1 ms to 10 µs), then "0s", "<n>ns", "<n.nnn>µs", "<n.nnnnnn>ms" or "[<h>h][<m>m]<s.sss>s"
// with trailing zeros dropped. 1,234,567 ns -> "1.23ms"; 75.3 s -> "1m10s".
std::string latencyText(std::chrono::nanoseconds latency);

// The path as quoted in the access line: \" \\ \a \b \f \n \r \t \v; \xNN for other controls,
// DEL and bytes that are not valid UTF-8; \uNNNN or \UNNNNNNNN for characters Unicode does not
// count as printable; all else unchanged. A line feed never breaks the line. The surrounding
// double quotes are not part of the result: formatAccessLine adds them.
std::string escapeLogPath(std::string_view path);

// The client address: "X-Forwarded-For", then "X-Real-IP" (every peer is trusted), else the
// peer's IP from `remoteAddress` ("host:port"); empty when none is usable. IP addresses are
// what inet_pton takes (no IPv6 zones, no leading zeros in a dotted quad). A header entry is
// returned as written; the peer in standard form: compressed lower-case IPv6, and an
// IPv4-mapped IPv6 peer as its plain dotted quad.
std::string clientAddress(std::string_view remoteAddress, const Headers& headers);

struct AccessRecord {
  std::tm localTime{};                  // when the chain returned
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string clientAddress;
  std::string method;
  std::string path;                     // decoded path, plus "?" and the raw query if any
  std::vector<std::string> errors;      // recorded errors, in order
  bool colors = false;
};

// The whole line, ending in a line feed, followed by one "Error #NN: text" line per error.
std::string formatAccessLine(const AccessRecord& record);

// Whether access lines get colours: standard output is a terminal and TERM is not "dumb".
bool accessColorsWanted();

}  // namespace flagvault::frame
