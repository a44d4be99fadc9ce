#pragma once
// Gives memory that an overload left free back to the system. Thousands of connections at once
// leave the allocator's arenas holding what they used, free but resident, long after they have
// gone; the allocator returns only what lies at the top of an arena. Every so often this looks
// at how much the arenas hold free, and when it is more than what they hold in use (and a few
// mebibytes) and more than at the last trim, asks the allocator to release every free page
// (malloc_trim). The free chunks stay in the arenas' lists after a trim, their pages given back:
// another trim is worth it only once more has been freed.
//
// Thread safety: start() and stop() on `own`'s thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>

#include "common/waits.hpp"

namespace flagvault::runtime {

class MemoryTrim {
 public:
  // Looks every `every`, on a timer of `own`, which must outlive it.
  MemoryTrim(boost::asio::io_context& own, Clock::duration every);
  ~MemoryTrim() { stop(); }
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  void start() { arm(); }
  void stop() { timer_.cancel(); }

 private:
  void arm();

  boost::asio::steady_timer timer_;
  const Clock::duration every_;
  std::size_t trimmedAt_ = 0;
};

// One look, on the calling thread: trims when the arenas' free bytes warrant it, given what
// they held free at the last trim (`trimmedAt`, updated); true when it trimmed.
bool trimFreeMemory(std::size_t& trimmedAt);

}  // namespace flagvault::runtime
