/*
 * Checks header bytes as they arrive, then offers separate tests for the framing and Host fields
 * and formats the current date. Only the scan carries state from call to call: its position, the
 * start of the current line and the count of finished lines. The date text is cached per thread.
 */
#include "frame/http/http_rules.hpp"

#include <cstdio>
#include <ctime>

namespace flagvault::frame {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Resumes at pos_, so each byte is looked at once however many reads deliver the block. This holds
// only while the earlier bytes stay the same and at the same offsets.
HeaderScan::Outcome HeaderScan::feed(std::string_view bytes) {
  for (; pos_ < bytes.size(); ++pos_) {
    const auto c = static_cast<unsigned char>(bytes[pos_]);
    if (c == '\n') {
      std::string_view line = bytes.substr(lineStart_, pos_ - lineStart_);
      // A line may end in CR LF or in LF alone.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // An empty line ends the block only after a request line; as the very first line it falls
      // through to lineAcceptable, which refuses it for lacking " HTTP/".
      if (line.empty() && lines_ > 0) return kComplete;
      if (!lineAcceptable(line)) return kMalformed;
      ++lines_;
      lineStart_ = pos_ + 1;
      continue;
    }
    bool control = (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f;
    // A CR is judged when the byte after it arrives, so one at the end of the buffer is not
    // refused yet. In "a\rb" the scan stops at "b".
    bool strayReturn = pos_ > 0 && bytes[pos_ - 1] == '\r' && c != '\n';
    if (control || strayReturn) return kMalformed;
  }
  return kMore;
}

bool HeaderScan::lineAcceptable(std::string_view line) const {
  if (lines_ == 0) return line.find(" HTTP/") != std::string_view::npos;
  if (line.empty()) return true;
  // A folded continuation line, or "name:" with no blank before the colon.
  if (line.front() == ' ' || line.front() == '\t') return true;
  std::size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         line.substr(0, colon).find_first_of(" \t") == std::string_view::npos;
}

// Joins all the field lines with commas first, so "gzip" and "chunked" on two lines count like
// "gzip, chunked" and pass. "chunked, chunked" fails on the count, and "chunked, gzip" or a
// trailing comma fails because the last coding is not chunked.
bool transferEncodingIsChunked(const Headers& headers) {
  std::string joined;
  for (std::string_view v : headers.all("Transfer-Encoding")) {
    if (!joined.empty()) joined.push_back(',');
    joined.append(v);
  }
  int chunked = 0;
  bool lastChunked = false;
  std::string_view rest = joined;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view coding = trim(rest.substr(0, comma));
    lastChunked = equalsIgnoreCase(coding, "chunked");
    if (lastChunked) ++chunked;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return chunked == 1 && lastChunked;
}

bool validHost(std::string_view host) {
  // The unsigned type keeps bytes from 0x80 up out of the c <= 0x20 test, so they pass. An empty
  // host passes too.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>' ||
        c == '{' || c == '}' || c == '|' || c == '^' || c == '`')
      return false;
  }
  return true;
}

std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every answer carries one; the text changes once a second.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  std::time_t now = std::time(nullptr);
  // Formats only when the second has changed. The caller gets its own string, so a later refresh
  // of the buffer does not touch it.
  if (now != cachedSecond) {
    std::tm t{};
    gmtime_r(&now, &t);
    std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                  t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace flagvault::frame
