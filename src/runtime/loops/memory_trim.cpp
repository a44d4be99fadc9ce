#include "runtime/loops/memory_trim.hpp"

#include <malloc.h>

#include <cstddef>

namespace flagvault::runtime {
namespace {

// Below this much free memory a trim is not worth its walk of the arenas.
constexpr std::size_t kWorthTrimming = 8u << 20;

}  // namespace

MemoryTrim::MemoryTrim(boost::asio::io_context& own, Clock::duration every)
    : timer_(own), every_(every) {}

void MemoryTrim::arm() {
  timer_.expires_after(every_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    trimFreeMemory(trimmedAt_);
    arm();
  });
}

bool trimFreeMemory(std::size_t& trimmedAt) {
  const struct mallinfo2 info = ::mallinfo2();
  // Free chunks held in the arenas (fordblks) against chunks in use (uordblks); memory mapped
  // blocks are returned when freed and count in neither.
  const std::size_t free = info.fordblks;
  if (free < trimmedAt) trimmedAt = free;  // reused since: what is freed from now on counts
  if (free < kWorthTrimming || free < info.uordblks || free - trimmedAt < kWorthTrimming) {
    return false;
  }
  ::malloc_trim(0);
  trimmedAt = free;
  return true;
}

}  // namespace flagvault::runtime
