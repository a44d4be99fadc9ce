#pragma once
// The frame mode, chosen once at start-up from the mode variable and only read afterwards.

#include <optional>
#include <string_view>

namespace flagvault::frame {

// The environment variable that selects the mode.
inline constexpr std::string_view kModeVariable = "FLAGVAULT_MODE";

enum class Mode { kDebug, kRelease, kTest };

// Unset or empty selects debug; "debug", "release" and "test" select that mode; anything else
// is no mode.
std::optional<Mode> parseMode(const char* value);

// Set once, before any other thread starts.
void setMode(Mode mode);
Mode mode();
inline bool isDebug() { return mode() == Mode::kDebug; }

}  // namespace flagvault::frame
