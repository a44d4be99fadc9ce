#pragma once
// Going away: the vault's waits now suspend their request instead.

namespace flagvault::frame {
inline void handOffPollingIfAlone() {}
}  // namespace flagvault::frame
