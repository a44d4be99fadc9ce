#include "runtime/loops/memory_trim.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace flagvault::runtime {
namespace {

long residentKib() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// What thousands of connections leave: many small blocks freed, a few kept above them, so the
// arena cannot shrink from its top. A trim gives the pages between back; a look at a heap with
// little free does nothing.
TEST(MemoryTrimTest, FreePagesBehindLiveBlocksGoBackToTheSystem) {
  std::vector<char*> blocks(64 * 1024);
  struct FreeAll {
    std::vector<char*>& blocks;
    ~FreeAll() {
      for (char* block : blocks) std::free(block);
    }
  } freeAll{blocks};  // also when the test is skipped
  for (char*& block : blocks) {
    block = static_cast<char*>(std::malloc(1024));
    std::memset(block, 1, 1024);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 256 != 255) {
      std::free(blocks[i]);
      blocks[i] = nullptr;
    }
  }
  if (::mallinfo2().fordblks < (32u << 20)) {
    GTEST_SKIP() << "this allocator (a sanitizer's) keeps no free list that mallinfo2 shows";
  }
  std::size_t trimmedAt = 0;
  const long before = residentKib();
  EXPECT_TRUE(trimFreeMemory(trimmedAt));
  const long after = residentKib();
  EXPECT_LT(after, before - 32 * 1024) << before << " KiB -> " << after << " KiB";
  EXPECT_FALSE(trimFreeMemory(trimmedAt));  // nothing freed since worth another
}

}  // namespace
}  // namespace flagvault::runtime
