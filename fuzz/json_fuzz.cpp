// The flag JSON reader fed in fuzzer-chosen chunk sizes (and a body that fails at a chosen
// offset), and the writer read back.
//
// Input: byte 0 flags (bit 0: the body fails at the offset), bytes 1-2 that offset, bytes 3-4
// the seed of the chunk sizes, then the body.
//
// Invariants:
// - the result (text or error text) is the same for one-byte, whole and fuzzer-chosen chunks;
// - the flag text is valid UTF-8;
// - reading stops where the value ends: with whole chunks it takes at most one buffer (4096
//   bytes) past what one-byte chunks took, and a body failure past that point is never seen,
//   while one before it is returned with its own text;
// - appendJsonString output holds no control byte, "<", ">", "&", U+2028 or U+2029, and reads
//   back as the text with invalid UTF-8 replaced; a raw string does the same; jsonObject output
//   reads back to the last member named "flag" in any case.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "vault/codec/json.hpp"

namespace {

using flagvault::ByteSource;
using flagvault::Error;
using flagvault::Result;
using flagvault::fuzz::check;
using flagvault::vault::Flag;
using flagvault::vault::readFlag;

// The reader's chunk buffer: how far it may read past the end of the value.
constexpr std::size_t kReaderBuffer = 4096;
constexpr const char* kBodyFailure = "fuzz: the body failed";

// Chunk sizes from a small generator, so that a two-byte seed picks a whole sequence.
class ChunkPlan {
 public:
  enum Kind { kOneByte, kWhole, kSeeded };
  ChunkPlan(Kind kind, std::uint16_t seed) : kind_(kind), state_(seed * 2654435761u + 1u) {}

  std::size_t next() {
    switch (kind_) {
      case kOneByte: return 1;
      case kWhole: return SIZE_MAX;
      case kSeeded: break;
    }
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    switch (state_ % 4) {
      case 0: return 1 + (state_ >> 8) % 4;
      case 1: return 1 + (state_ >> 8) % 32;
      case 2: return 1 + (state_ >> 8) % 600;
      default: return 1 + (state_ >> 8) % 6000;
    }
  }

 private:
  Kind kind_;
  std::uint32_t state_;
};

class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string_view bytes, ChunkPlan plan, std::optional<std::size_t> failAt = {})
      : bytes_(bytes), plan_(plan), failAt_(failAt) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    check(n > 0, "readFlag asked for zero bytes");
    ++calls_;
    if (failAt_ && pos_ == *failAt_) return Error{kBodyFailure};
    std::size_t limit = failAt_ ? *failAt_ : bytes_.size();
    if (pos_ >= limit) return std::size_t{0};
    std::size_t take = std::min({n, limit - pos_, plan_.next()});
    std::memcpy(out, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  // Calls made; with one-byte chunks, also the offsets the reader asked for.
  std::size_t calls() const { return calls_; }
  std::size_t delivered() const { return pos_; }

 private:
  std::string_view bytes_;
  ChunkPlan plan_;
  std::optional<std::size_t> failAt_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

bool sameResult(const Result<Flag>& a, const Result<Flag>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? a.value().flag == b.value().flag : a.error().text == b.error().text;
}

Result<Flag> readAll(std::string_view body) {
  ChunkSource source(body, ChunkPlan(ChunkPlan::kWhole, 0));
  return readFlag(source);
}

void checkReader(std::string_view body, bool fail, std::size_t failOffset, std::uint16_t seed) {
  ChunkSource oneByte(body, ChunkPlan(ChunkPlan::kOneByte, 0));
  Result<Flag> expected = readFlag(oneByte);
  if (expected.ok()) check(flagvault::fuzz::validUtf8(expected.value().flag), "flag text is not UTF-8");

  ChunkSource whole(body, ChunkPlan(ChunkPlan::kWhole, 0));
  check(sameResult(readFlag(whole), expected), "whole body and one-byte chunks disagree");
  check(whole.delivered() <= oneByte.delivered() + kReaderBuffer,
        "reader consumed more than one buffer past the value");

  ChunkSource seeded(body, ChunkPlan(ChunkPlan::kSeeded, seed));
  check(sameResult(readFlag(seeded), expected), "seeded chunks and one-byte chunks disagree");

  if (fail) {
    // One-byte chunks asked for the offsets 0 .. calls-1: only a failure there is seen.
    std::size_t at = failOffset % (body.size() + 1);
    ChunkSource failing(body, ChunkPlan(ChunkPlan::kSeeded, seed), at);
    Result<Flag> got = readFlag(failing);
    if (at < oneByte.calls()) {
      check(!got.ok() && got.error().text == kBodyFailure, "body failure not reported as is");
    } else {
      check(sameResult(got, expected), "body failure past the value changed the result");
    }
  }
}

// Flag text that `{"flag":<json>}` must read back to.
void checkReadsBack(const std::string& json, const std::string& expected, const char* what) {
  Result<Flag> got = readAll("{\"flag\":" + json + "}");
  check(got.ok() && got.value().flag == expected, what);
}

void checkWriter(std::string_view text, std::uint16_t seed) {
  std::string out;
  flagvault::vault::appendJsonString(out, text);
  check(flagvault::fuzz::validUtf8(out), "writer output is not UTF-8");
  for (unsigned char c : out) {
    check(c >= 0x20, "writer output has a control byte");
    check(c != '<' && c != '>' && c != '&', "writer output has a raw < > &");
  }
  check(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
        "writer output has a raw U+2028 or U+2029");
  const std::string expected = flagvault::fuzz::replaceInvalidUtf8(text);
  checkReadsBack(out, expected, "writer output does not read back");

  // The same text as a raw JSON string (what must be escaped left out), in seeded chunks.
  std::string raw;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') raw.push_back(c);
  }
  std::string body = "{\"flag\":\"" + raw + "\"}";
  ChunkSource seeded(body, ChunkPlan(ChunkPlan::kSeeded, seed));
  Result<Flag> got = readFlag(seeded);
  check(got.ok() && got.value().flag == flagvault::fuzz::replaceInvalidUtf8(raw),
        "raw string does not read as its text with invalid UTF-8 replaced");

  // Members from the text split at 0x1F: name, value, name, value...
  std::map<std::string, std::string> members;
  std::vector<std::string_view> pieces;
  for (std::string_view rest = text;;) {
    std::size_t cut = rest.find('\x1f');
    pieces.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos || pieces.size() == 8) break;
    rest.remove_prefix(cut + 1);
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    members[std::string(pieces[i])] = std::string(pieces[i + 1]);
  }
  std::string flag;  // the last member, in the object's order, named "flag" in any case
  for (const auto& [name, value] : members) {
    if (flagvault::fuzz::equalsIgnoreAsciiCase(name, "flag")) flag = flagvault::fuzz::replaceInvalidUtf8(value);
  }
  Result<Flag> object = readAll(flagvault::vault::jsonObject(members));
  check(object.ok() && object.value().flag == flag, "jsonObject output does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const bool fail = (data[0] & 1) != 0;
  const std::size_t failOffset = data[1] | (data[2] << 8);
  const auto seed = static_cast<std::uint16_t>(data[3] | (data[4] << 8));
  std::string_view body(reinterpret_cast<const char*>(data) + 5, size - 5);
  checkReader(body, fail, failOffset, seed);
  checkWriter(body, seed);
  return 0;
}
