#pragma once
// The console loggers: the fatal log line and the date-and-time prefixed notices
// on standard error. Each write is one write(2) under a lock of its own, so lines never
// interleave.

#include <string>
#include <string_view>

namespace flagvault {

// The current local time formatted by strftime's `format`.
std::string localTime(const char* format);

// "YYYY/MM/DD HH:MM:SS " in local time, as every standard-error logger line begins.
inline std::string logTimestamp() { return localTime("%Y/%m/%d %H:%M:%S "); }

// Writes the prefixed `message` (plus a line feed unless it ends with one) to standard error.
void logError(std::string_view message);

// Writes the fatal log line and exits at once with status 1. Nothing else runs first.
[[noreturn]] void fatal(std::string_view message);

// Writes all of `data` to `fd`, retrying after interruptions; gives up on any other error.
void writeFd(int fd, std::string_view data);

// The system's message for `errnum` with a lower-case first letter ("permission denied"),
// as error texts carry it. Thread-safe.
std::string systemMessage(int errnum);

// `text` with its first letter in lower case.
std::string lowerFirst(std::string text);

}  // namespace flagvault
