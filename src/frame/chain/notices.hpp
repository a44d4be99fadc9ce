#pragma once
// Debug notices: written to standard output in debug mode only, each as "[DEBUG] " and the
// text, with a line feed added when the text has none. One write per notice.

#include <string_view>

namespace flagvault::frame {

void debugNotice(std::string_view text);

// Standard output, one write(2) per call, so concurrent lines never interleave.
void writeStdout(std::string_view text);

// The serving error notice, on standard error in debug mode.
void servingErrorNotice(std::string_view error);

}  // namespace flagvault::frame
