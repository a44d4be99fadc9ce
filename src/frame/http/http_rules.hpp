#pragma once
// The rules the server keeps on the wire where the service's own are silent: which header
// blocks can become a request, how a request body may be framed, which Host values pass, and
// the Date of every answer. Pure, so they are tested without a socket.

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/http/message.hpp"

namespace flagvault::frame {

// Follows a header block as its bytes arrive, so that a block that can never become a request
// is refused at once instead of waiting for more bytes that a confused client never sends.
class HeaderScan {
 public:
  enum Outcome { kMore, kComplete, kMalformed };

  // True until the first byte has been looked at.
  bool empty() const { return pos_ == 0; }

  // `bytes` is everything buffered so far (a longer view of the same bytes on each call).
  // kComplete once the empty line that ends the block has arrived; kMalformed at the first
  // control byte, bare CR, request line without " HTTP/" or header line that is neither
  // "name:" (no blank before the colon) nor a folded continuation.
  Outcome feed(std::string_view bytes);

 private:
  bool lineAcceptable(std::string_view line) const;

  std::size_t pos_ = 0;
  std::size_t lineStart_ = 0;
  std::size_t lines_ = 0;
};

// Transfer-Encoding must end in exactly one "chunked" (all its header lines taken together):
// anything else would leave the body's end unknown, and its bytes would be read as the next
// request.
bool transferEncodingIsChunked(const Headers& headers);

// Whether `host` may stand in a Host header: no blanks, controls or characters that cannot
// appear in an authority.
bool validHost(std::string_view host);

// The current time as an IMF-fixdate ("Tue, 15 Dec 2026 13:01:46 GMT"), in English whatever
// the locale.
std::string httpDate();

}  // namespace flagvault::frame
