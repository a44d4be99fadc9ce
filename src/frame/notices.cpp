/*
 * Writes text to standard output, and debug notices that appear only in debug mode.
 */
#include "frame/notices.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "frame/mode.hpp"

namespace flagvault::frame {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write() may take only part: 4 of 10 bytes leaves 6 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void debugNotice(std::string_view text) {
  if (!isDebug()) return;
  std::string line = "[DEBUG] ";
  line.append(text);
  // The prefix keeps the line non-empty, so back() is valid even for empty text.
  if (line.back() != '\n') line.push_back('\n');
  writeStdout(line);
}

void servingErrorNotice(std::string_view error) {
  if (!isDebug()) return;
  std::string line = "[DEBUG] [ERROR] ";
  line.append(error);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

}  // namespace flagvault::frame
