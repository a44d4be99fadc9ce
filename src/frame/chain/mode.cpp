/*
 * Holds the process-wide frame mode and turns its text form into a Mode.
 */
#include "frame/chain/mode.hpp"

namespace flagvault::frame {
namespace {
Mode current = Mode::kDebug;
}

std::optional<Mode> parseMode(const char* value) {
  // A string_view must not be built from a null pointer.
  std::string_view v = value ? value : "";
  if (v.empty() || v == "debug") return Mode::kDebug;
  if (v == "release") return Mode::kRelease;
  if (v == "test") return Mode::kTest;
  return std::nullopt;
}

void setMode(Mode m) { current = m; }
Mode mode() { return current; }

}  // namespace flagvault::frame
