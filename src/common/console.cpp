/*
 * Composes a whole line, time prefix and line feed included, before taking the standard-error
 * mutex, so the lock is held just for the write. fatal reports through logError and then ends the
 * process, while writeFd and the text helpers take no lock themselves.
 */
#include "common/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace flagvault {
namespace {

std::mutex& stderrMutex() {
  static std::mutex mutex;
  return mutex;
}

// GNU strerror_r returns the text (maybe a static one); the XSI form fills the buffer.
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerrorResult(int, const char* buffer) { return buffer; }

std::string prefixed(std::string_view message) {
  std::string line = logTimestamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // When the text and its terminator do not fit in 64 bytes, strftime returns 0 and the result is
  // an empty string.
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

void logError(std::string_view message) {
  std::string line = prefixed(message);
  std::lock_guard lock(stderrMutex());
  writeFd(STDERR_FILENO, line);
}

void writeFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string systemMessage(int errnum) {
  char buffer[256] = {};
  // The overload of strerrorResult is picked by the return type of the platform's strerror_r, so
  // both forms compile. The text is copied into lowerFirst's string before buffer goes out of
  // scope.
  return lowerFirst(strerrorResult(strerror_r(errnum, buffer, sizeof buffer), buffer));
}

void fatal(std::string_view message) {
  logError(message);
  std::_Exit(1);
}

}  // namespace flagvault
