#pragma once
// A request body read on demand, so that a reader never needs the whole body in memory.

#include <cstddef>

#include "common/result.hpp"

namespace flagvault {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads at least one and at most `n` bytes into `out`. Returns 0 only at the end of the
  // stream, or an Error when the bytes cannot be read (the peer went away, bad framing).
  virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
};

}  // namespace flagvault
