/*
 * Writes text to standard output, and prefixed notices to standard output or standard error if the
 * mode is debug at the time of the call.
 */
#include "frame/chain/notices.hpp"

#include <unistd.h>

#include <string>

#include "common/console.hpp"
#include "frame/chain/mode.hpp"

namespace flagvault::frame {
void writeStdout(std::string_view text) { writeFd(STDOUT_FILENO, text); }

void debugNotice(std::string_view text) {
  if (!isDebug()) return;
  std::string line = "[DEBUG] ";
  line.append(text);
  // The prefix guarantees that back() has a character to read.
  if (line.back() != '\n') line.push_back('\n');
  writeStdout(line);
}

void servingErrorNotice(std::string_view error) {
  if (!isDebug()) return;
  std::string line = "[DEBUG] [ERROR] ";
  line.append(error);
  line.push_back('\n');
  writeFd(STDERR_FILENO, line);
}

}  // namespace flagvault::frame
