/*
 * Drives readFlag, appendJsonString, jsonObject and jsonNumberedObject. The table-driven reader
 * tests hand their bodies to runTable and on to expectForEveryChunking, which builds a fresh
 * ChunkedSource for each of several chunk sizes and lets expectOutcome judge the result.
 * PatternSource generates bodies too large to hold, for the tests on read-ahead and memory. Both
 * sources count the bytes they serve, which shows how far the reader went. The string writer's
 * cases sit in one shared table, so each written text is also fed back through readFlag.
 */
#include "vault/codec/json.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The memory test skips itself when this macro is set, because its heap figures come from the C
// allocator.
#define FLAGVAULT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner #if stands apart because a preprocessor without __has_feature could not parse the
// call, even behind a defined() test in the same condition.
#define FLAGVAULT_TEST_ASAN 1
#endif
#endif

namespace flagvault::vault {
namespace {

using namespace std::string_literals;

// As a chunk size this is larger than the bodies used, so only the reader's own request limits a
// read.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
const std::string kR = "\xEF\xBF\xBD";  // U+FFFD
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600

// Serves `body` in pieces of at most `chunk` bytes; then ends, or fails with `failure`.
class ChunkedSource : public ByteSource {
 public:
  // Without a failure the body ends cleanly, with a read of 0 bytes.
  ChunkedSource(std::string body, std::size_t chunk, std::optional<Error> failure = {})
      : body_(std::move(body)), chunk_(chunk), failure_(std::move(failure)) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    // A read of 0 bytes tells the reader that the body is over, and it must not ask again. A
    // failure leaves ended_ unset, so a further read would fail in the same way.
    EXPECT_FALSE(ended_) << "read again after the end of the body";
    // A 10-byte body with chunk 7 is served as 7, 3 and then 0 bytes, if the reader's buffer is
    // large enough. With n and chunk_ above 0, k is 0 only when the body is used up.
    std::size_t k = std::min({n, chunk_, body_.size() - served_});
    if (k == 0) {
      if (failure_) return *failure_;
      ended_ = true;
      return std::size_t{0};
    }
    std::memcpy(out, body_.data() + served_, k);
    served_ += k;
    return k;
  }

  // Counts bytes handed out, which can be more than the reader has parsed when a chunk holds
  // several bytes.
  std::size_t served() const { return served_; }

 private:
  std::string body_;
  std::size_t chunk_;
  std::optional<Error> failure_;
  std::size_t served_ = 0;
  bool ended_ = false;
};

// A body made of pieces, each repeated `times` times, produced only as it is read, so that a
// huge (or endless) body never exists in memory. `onRead` runs before every read.
struct Piece {
  std::string text;
  // Must be at least 1: the repeat counter is incremented before it is compared, so 0 would be met
  // only after the counter wraps.
  std::uint64_t times = 1;
};

class PatternSource : public ByteSource {
 public:
  explicit PatternSource(std::vector<Piece> pieces, std::function<void()> onRead = {})
      : pieces_(std::move(pieces)), onRead_(std::move(onRead)) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    // Called before new bytes are copied, so the callback sees the state the reader reached with
    // the bytes served earlier.
    if (onRead_) onRead_();
    std::size_t k = 0;
    // Fills the whole request across piece borders and gives less only when the pieces run out.
    // piece_, repeat_ and offset_ keep the position, so a piece may be split between reads. With a
    // 12-byte piece before a 4096-byte one, a request for 4096 bytes takes 12 and then 4084.
    while (k < n && piece_ < pieces_.size()) {
      const std::string& text = pieces_[piece_].text;
      std::size_t take = std::min(n - k, text.size() - offset_);
      std::memcpy(out + k, text.data() + offset_, take);
      k += take;
      offset_ += take;
      if (offset_ == text.size()) {
        offset_ = 0;
        // The last repetition moves on to the next piece; before that only the offset starts
        // again.
        if (++repeat_ == pieces_[piece_].times) {
          repeat_ = 0;
          ++piece_;
        }
      }
    }
    served_ += k;
    return k;
  }

  std::uint64_t served() const { return served_; }

 private:
  std::vector<Piece> pieces_;
  std::function<void()> onRead_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  std::uint64_t repeat_ = 0;
  std::uint64_t served_ = 0;
};

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// kEof stands for a body with no value in it, kUnexpectedEof for one that stops before its value
// is complete.
enum class Kind { kFlag, kEof, kUnexpectedEof, kSyntax, kMismatch };

// What readFlag should give: kFlag: `detail` is the flag text; kSyntax: `detail` is the
// offending character as the message quotes it; kMismatch: `detail` is the JSON type found.
struct Expected {
  Kind kind;
  std::string detail;
};

// A failed ASSERT returns from this function only, so the caller still goes on to its next chunk
// size or case.
void expectOutcome(const Result<Flag>& got, const Expected& want) {
  if (want.kind == Kind::kFlag) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().flag, want.detail);
    return;
  }
  ASSERT_FALSE(got.ok()) << "accepted with flag text: " << got.value().flag;
  const std::string& text = got.error().text;
  switch (want.kind) {
    case Kind::kEof:
      EXPECT_EQ(text, "EOF");
      break;
    case Kind::kUnexpectedEof:
      EXPECT_EQ(text, "unexpected EOF");
      break;
    case Kind::kSyntax: {
      // The character named must be the offending one, not some other byte of the body.
      std::string start = "json syntax error: unexpected character " + want.detail + " ";
      // Only the start is compared. The words after the character, which say where it was met, are
      // pinned in MessagesAreWholeSentences.
      EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
      break;
    }
    case Kind::kMismatch: {
      // With position 0, rfind can match only at the start, which makes this a prefix test.
      EXPECT_EQ(text.rfind("json type mismatch: ", 0), 0u) << text;
      std::string found = "found " + want.detail;
      // The size is tested first because the subtraction would wrap for a shorter text, and
      // compare would then throw out_of_range.
      EXPECT_TRUE(text.size() >= found.size() &&
                  text.compare(text.size() - found.size(), found.size(), found) == 0)
          << text;
      break;
    }
    // Already dealt with by the return above; it is listed so that the switch names each
    // enumerator.
    case Kind::kFlag:
      break;
  }
}

// The outcome must not depend on how the body is cut into reads.
void expectForEveryChunking(const std::string& body, const Expected& want) {
  // Chunk 1 splits each escape and UTF-8 sequence at all its bytes, 2 and 7 cut at shifting
  // places, and kWhole offers the body in one piece.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, kWhole}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // A source cannot be rewound, so each pass needs its own.
    ChunkedSource source(body, chunk);
    expectOutcome(readFlag(source), want);
  }
}

struct ReadCase {
  const char* name;
  std::string body;
  Expected want;
};

// These helpers keep the tables short. An expected flag("") means the body is accepted with an
// empty text, which an absent, a null and an empty flag all give.
Expected flag(std::string text) { return {Kind::kFlag, std::move(text)}; }
Expected syntax(std::string quoted) { return {Kind::kSyntax, std::move(quoted)}; }
Expected mismatch(std::string type) { return {Kind::kMismatch, std::move(type)}; }
const Expected kEofError{Kind::kEof, ""};
const Expected kUnexpectedEofError{Kind::kUnexpectedEof, ""};

void runTable(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectForEveryChunking(c.body, c.want);
  }
}

// The accepted forms fix several rules: names match after their escapes are decoded and without
// regard to ASCII case, the last matching string wins, null leaves an earlier text alone, and what
// follows the top value does not count.
TEST(ReadFlagTest, AcceptedBodies) {
  // A surrogate pair is combined: in hex, D83D and DE00 give 10000 + 3D * 400 + 200 = 1F600, while
  // a lone half becomes U+FFFD. Malformed UTF-8 gives one U+FFFD per bad byte, so E2 82 before an
  // "a" gives two. Literals such as "\x82" "a" are split because the hex escape would otherwise
  // take in the a.
  runTable({
      {"flag member", R"({"flag":"abc"})", flag("abc")},
      {"blanks everywhere", " \t\r\n{ \"flag\" : \"abc\" ,\n\"x\" :\t[ 1 , { } ] }\r\n",
       flag("abc")},
      {"null body", "null", flag("")},
      {"null then garbage", "  null!!", flag("")},
      {"empty object", "{}", flag("")},
      {"empty flag", R"({"flag":""})", flag("")},
      {"flag null", R"({"flag":null})", flag("")},
      {"null keeps an earlier text", R"({"flag":"a","flag":null})", flag("a")},
      {"last match wins", R"({"flag":"a","FLAG":"b","Flag":"c"})", flag("c")},
      {"mixed case", R"({"fLaG":"x"})", flag("x")},
      {"escaped name", R"({"fl\u0061g":"x"})", flag("x")},
      {"escaped capital in name", R"({"\u0046LAG":"x"})", flag("x")},
      {"near names ignored",
       R"({"flags":"a","fla":"b","flag ":"c"," flag":"d","fl\u0000ag":"e","flagflag":"f"})",
       flag("")},
      {"no folding beyond ASCII", "{\"\xEF\xAC\x82" "ag\":\"a\",\"\xEF\xBD\x86lag\":\"b\"}",
       flag("")},
      {"other members skipped",
       R"({"a":[1,-2,{"b":null,"c":[true,false]}],"flag":"x","d":{"e":"\u00e9\n\uD800"},)"
       R"("n":-0.5e-10,"s":"\"}"})",
       flag("x")},
      {"number forms", R"({"n":[0,-0,1.5,-12.25e10,1E+2,3e-7,0.0,10,1e05,2E-0]})", flag("")},
      {"text after the value", R"({"flag":"x"} not json {)", flag("x")},
      {"second object ignored", R"({"flag":"x"}{"flag":"y"})", flag("x")},
      {"simple escapes", R"({"flag":"\"\\\/\b\f\n\r\t"})", flag("\"\\/\b\f\n\r\t")},
      {"unicode escapes", R"({"flag":"\u00e9\u20AC\u0000x"})",
       flag("\xC3\xA9\xE2\x82\xAC"s + "\0x"s)},
      {"surrogate pair", R"({"flag":"\uD83D\uDE00"})", flag(kGrin)},
      {"lone high then a character", R"({"flag":"\uD83Dx"})", flag(kR + "x")},
      {"lone high at the end", R"({"flag":"\uD83D"})", flag(kR)},
      {"lone low", R"({"flag":"\uDE00x"})", flag(kR + "x")},
      {"high then a non-surrogate escape", R"({"flag":"\uD83D\u0041"})", flag(kR + "A")},
      {"high then a pair", R"({"flag":"\uD83D\uD83D\uDE00"})", flag(kR + kGrin)},
      {"high then a simple escape", R"({"flag":"\uD83D\n"})", flag(kR + "\n")},
      {"low then a pair", R"({"flag":"\uDE00\uD83D\uDE00"})", flag(kR + kGrin)},
      {"valid raw UTF-8 kept",
       "{\"flag\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F/\xEF\xBF\xBD\xF4\x8F\xBF\xBF\"}",
       flag("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F/\xEF\xBF\xBD\xF4\x8F\xBF\xBF")},
      {"lone continuation byte", "{\"flag\":\"a\x80" "b\"}", flag("a" + kR + "b")},
      {"overlong", "{\"flag\":\"\xC0\x80\"}", flag(kR + kR)},
      {"surrogate in UTF-8", "{\"flag\":\"\xED\xA0\x80\"}", flag(kR + kR + kR)},
      {"above U+10FFFF", "{\"flag\":\"\xF4\x90\x80\x80\"}", flag(kR + kR + kR + kR)},
      {"bytes no sequence starts with", "{\"flag\":\"\xF5\xFF\"}", flag(kR + kR)},
      {"truncated 3-byte", "{\"flag\":\"\xE2\x82" "a\"}", flag(kR + kR + "a")},
      {"truncated 3-byte at the quote", "{\"flag\":\"\xE2\x82\"}", flag(kR + kR)},
      {"truncated 4-byte", "{\"flag\":\"\xF0\x9F\x98" "a\"}", flag(kR + kR + kR + "a")},
      {"lead byte then a sequence", "{\"flag\":\"\xC3\xC3\xA9\"}", flag(kR + "\xC3\xA9")},
      {"truncated before an escape", "{\"flag\":\"\xC3\\n\"}", flag(kR + "\n")},
  });
}

TEST(ReadFlagTest, EndOfBody) {
  // "EOF" is kept for a body that is empty or blank. Once a value has begun, its missing end is
  // unexpected, even if the flag already had the wrong type: {"flag":1 reports the end, not the
  // number.
  runTable({
      {"empty", "", kEofError},
      {"blank", " \t\r\n ", kEofError},
      {"open brace", "{", kUnexpectedEofError},
      {"name", R"({"flag")", kUnexpectedEofError},
      {"colon", R"({"flag":)", kUnexpectedEofError},
      {"in string", R"({"flag":"ab)", kUnexpectedEofError},
      {"in escape", R"({"flag":"ab\)", kUnexpectedEofError},
      {"in unicode escape", R"({"flag":"\u12)", kUnexpectedEofError},
      {"after high surrogate", R"({"flag":"\uD83D)", kUnexpectedEofError},
      {"in UTF-8 sequence", "{\"flag\":\"\xE2\x82", kUnexpectedEofError},
      {"in skipped array", R"({"a":[1,2)", kUnexpectedEofError},
      {"after comma", R"({"a":1,)", kUnexpectedEofError},
      {"after number", R"({"a":1)", kUnexpectedEofError},
      {"in literal", R"({"a":tr)", kUnexpectedEofError},
      {"top literal", "nul", kUnexpectedEofError},
      {"top array", "[", kUnexpectedEofError},
      {"top array after element", R"(["a",)", kUnexpectedEofError},
      {"top string", "\"abc", kUnexpectedEofError},
      {"minus", "-", kUnexpectedEofError},
      {"fraction", "1.", kUnexpectedEofError},
      {"exponent", "1e", kUnexpectedEofError},
      {"exponent sign", "1e+", kUnexpectedEofError},
      {"mismatched flag cut short", R"({"flag":1)", kUnexpectedEofError},
  });
}

TEST(ReadFlagTest, SyntaxErrorsNameTheCharacter) {
  // The character named is the first one that cannot continue what was read. "flag=abc" begins
  // like the literal false, so the l is named and not the f. In {"a":01} the number is complete
  // after 0, and the 1 stands where a comma or brace belongs. The NUL case needs the s suffix,
  // since a plain "\0" would become an empty string.
  runTable({
      {"markup", "<html>", syntax("'<'")},
      {"form encoded", "flag=abc", syntax("'l'")},
      {"plain text", "hello", syntax("'h'")},
      {"closing brace", "}", syntax("'}'")},
      {"non-ASCII first byte", "\xC3\xA9", syntax("'\\xc3'")},
      {"DEL first", "\x7F", syntax("'\\x7f'")},
      {"NUL first", "\0"s, syntax("'\\x00'")},
      {"backslash first", "\\", syntax("'\\\\'")},
      {"junk after member", R"({"flag":"abc"x)", syntax("'x'")},
      {"missing colon", R"({"flag" "abc"})", syntax("'\"'")},
      {"unquoted name", "{flag:1}", syntax("'f'")},
      {"comma first", "{,}", syntax("','")},
      {"trailing comma in object", R"({"a":1,})", syntax("'}'")},
      {"trailing comma in array", R"({"a":[1,]})", syntax("']'")},
      {"missing comma", R"({"a":1 "b":2})", syntax("'\"'")},
      {"missing element comma", R"({"a":[1 2]})", syntax("'2'")},
      {"array closed by brace", R"({"a":[1}})", syntax("'}'")},
      {"object closed by bracket", R"({"a":"b"])", syntax("']'")},
      {"nested name not a string", R"({"a":{1:2}})", syntax("'1'")},
      {"leading zero", R"({"a":01})", syntax("'1'")},
      {"plus sign", R"({"a":+1})", syntax("'+'")},
      {"bare fraction", R"({"a":.5})", syntax("'.'")},
      {"empty fraction", R"({"a":1.})", syntax("'}'")},
      {"fraction then exponent", R"({"a":1.e5})", syntax("'e'")},
      {"empty exponent", R"({"a":1e})", syntax("'}'")},
      {"lone minus", R"({"a":-})", syntax("'}'")},
      {"space after minus", "- 1", syntax("' '")},
      {"literal case", R"({"a":tRue})", syntax("'R'")},
      {"literal null", R"({"a":nulL})", syntax("'L'")},
      {"short literal", R"({"a":fals})", syntax("'}'")},
      {"control byte in flag", "{\"flag\":\"a\x01" "b\"}", syntax("'\\x01'")},
      {"raw tab in flag", "{\"flag\":\"a\tb\"}", syntax("'\\t'")},
      {"raw line feed in skipped string", "{\"x\":\"a\nb\"}", syntax("'\\n'")},
      {"raw line feed in name", "{\"fl\nag\":1}", syntax("'\\n'")},
      {"unknown escape", R"({"flag":"\x"})", syntax("'x'")},
      {"escaped apostrophe", R"({"flag":"\'"})", syntax("'\\''")},
      {"capital U escape", R"({"flag":"\U0041"})", syntax("'U'")},
      {"bad hex digit", R"({"flag":"\u12G4"})", syntax("'G'")},
      {"short unicode escape in skipped string", R"({"x":"\u00"})", syntax("'\"'")},
      {"bad escape after high surrogate", R"({"flag":"\uD83D\u12x4"})", syntax("'x'")},
  });
}

TEST(ReadFlagTest, TypeMismatches) {
  // The first mismatch sticks, and no later member replaces or undoes it. A top-level number ends
  // at the first byte that cannot extend it, and that byte is not judged: "01" is the number 0,
  // although the same digits inside an object are a syntax error.
  runTable({
      {"top string", R"("abc")", mismatch("a string")},
      {"top string then text", R"("abc" x)", mismatch("a string")},
      {"top number", "123", mismatch("a number")},
      {"top signed number", "-1.5e3", mismatch("a number")},
      {"top zero, digit after it not read", "01", mismatch("a number")},
      {"top number then text", "1.5x", mismatch("a number")},
      {"top true", "true", mismatch("a boolean")},
      {"top false", "false", mismatch("a boolean")},
      {"top empty array", "[]", mismatch("an array")},
      {"top array holding a flag", R"([{"flag":"x"}])", mismatch("an array")},
      {"flag number", R"({"flag":1})", mismatch("a number")},
      {"flag boolean", R"({"FLAG":false})", mismatch("a boolean")},
      {"flag object", R"({"flag":{"flag":"x"}})", mismatch("an object")},
      {"flag array", R"({"flag":["a"]})", mismatch("an array")},
      {"not undone by a later string", R"({"flag":1,"flag":"x"})", mismatch("a number")},
      {"after a string", R"({"flag":"x","Flag":true})", mismatch("a boolean")},
      {"first mismatch reported", R"({"flag":[1],"flag":5})", mismatch("an array")},
  });
}

TEST(ReadFlagTest, SyntaxErrorWinsOverTypeMismatch) {
  // A mismatch therefore has to be held back while the rest of the value is read. In {"flag":1,}
  // the number is already of the wrong type, yet the brace after the comma decides which error is
  // reported.
  runTable({
      {"after the mismatch", R"({"flag":1,})", syntax("'}'")},
      {"inside the mismatched value", R"({"flag":[1,}]})", syntax("'}'")},
      {"in a later member", R"({"flag":{"a":1},"b":x})", syntax("'x'")},
      {"inside a top array", "[1,2,x]", syntax("'x'")},
      {"inside a top string", "\"a\x01\"", syntax("'\\x01'")},
      {"top literal", "trUe", syntax("'U'")},
  });
}

TEST(ReadFlagTest, MessagesAreWholeSentences) {
  struct Case {
    std::string body, text;
  };
  // The tables above compare only parts of a message, while these cases pin the full text. The two
  // mismatch cases show that the wording depends on whether the flag field or the body itself has
  // the wrong type.
  const Case cases[] = {
      {"<p>", "json syntax error: unexpected character '<' where a value should begin"},
      {"{\"flag\":\"\x01\"}", "json syntax error: unexpected character '\\x01' inside a string"},
      {"{\"a\":1]", "json syntax error: unexpected character ']' after an object member"},
      {repeat("[", 10001),
       "json syntax error: unexpected character '[' beyond the nesting limit of 10000 levels"},
      {R"({"flag":1})",
       "json type mismatch: the flag field must be a string or null, found a number"},
      {"[]", "json type mismatch: the body must be an object or null, found an array"},
  };
  for (const Case& c : cases) {
    // The trace is cut short because one body is 10001 brackets long.
    SCOPED_TRACE(c.body.substr(0, 20));
    ChunkedSource source(c.body, kWhole);
    Result<Flag> got = readFlag(source);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.text);
  }
}

// The outermost value counts as level 1.
TEST(ReadFlagTest, NestingLimit) {
  // head opens an object that the final brace closes. That object is level 1, so 9999 arrays
  // inside it reach level 10000.
  auto arraysIn = [](std::string_view head, std::size_t levels) {
    return std::string(head) + repeat("[", levels) + repeat("]", levels) + "}";
  };
  // levels counts the inner objects only: objectsIn(1) gives {"a":{"a":1}}, which is two levels
  // deep.
  auto objectsIn = [](std::size_t levels) {
    return R"({"a":)" + repeat(R"({"a":)", levels) + "1" + repeat("}", levels) + "}";
  };
  // The limit is the same for a skipped member, the flag's own value and the top value. In the
  // last case the 10001st bracket is reported although the body also lacks its end, because the
  // bracket is met first.
  runTable({
      {"arrays in a member at the limit", arraysIn(R"({"a":)", 9999), flag("")},
      {"arrays in a member beyond it", arraysIn(R"({"a":)", 10000), syntax("'['")},
      {"objects in a member at the limit", objectsIn(9999), flag("")},
      {"objects in a member beyond it", objectsIn(10000), syntax("'{'")},
      {"arrays in the flag at the limit", arraysIn(R"({"flag":)", 9999), mismatch("an array")},
      {"arrays in the flag beyond it", arraysIn(R"({"flag":)", 10000), syntax("'['")},
      {"top arrays at the limit", repeat("[", 10000) + repeat("]", 10000), mismatch("an array")},
      {"top arrays beyond it", repeat("[", 10001) + repeat("]", 10001), syntax("'['")},
      {"beyond it, body cut short", repeat("[", 10001), syntax("'['")},
  });
}

TEST(ReadFlagTest, FailureOfTheBodyPassesThrough) {
  const Error reset{"read tcp: connection reset by peer"};
  struct Case {
    const char* name;
    std::string body;
    std::string flagText;
  };
  const Case cases[] = {
      {"object", R"({"flag":"a\u00e9b","x":[1,{"y":null}]})", "a\xC3\xA9" "b"},
      {"top null", "null", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, kWhole}) {
      // Tries each length from nothing to the whole body. At cut 0 the source's own error must
      // come through as well, not "EOF".
      for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
        SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk) + " cut " +
                     std::to_string(cut));
        // The source serves the first cut bytes and then gives the error in place of a clean end.
        ChunkedSource source(c.body.substr(0, cut), chunk, reset);
        Result<Flag> got = readFlag(source);
        if (cut < c.body.size()) {
          ASSERT_FALSE(got.ok());
          EXPECT_EQ(got.error().text, reset.text);
        } else {
          // The value ended at its last byte, so the failing read never happened.
          ASSERT_TRUE(got.ok()) << got.error().text;
          EXPECT_EQ(got.value().flag, c.flagText);
        }
      }
    }
  }
  // A top-level number cannot end before the byte after it is known.
  ChunkedSource source("12", kWhole, reset);
  // After "12" another digit could follow, so the reader has to ask once more. The failure it then
  // gets takes the place of the type mismatch that a clean end would bring.
  Result<Flag> got = readFlag(source);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, reset.text);
}

TEST(ReadFlagTest, ReadsNoFurtherThanTheValue) {
  struct Case {
    const char* name;
    std::string body;
    // Counts the bytes taken from the source, including the extra one that ends a number. For "
    // null!!" that is 2 blanks + 4 letters = 6.
    std::size_t consumed;
    Expected want;
  };
  const Case cases[] = {
      {"object", R"({"flag":"a"}xyz)", 12, flag("a")},
      {"null", "  null!!", 6, flag("")},
      {"string", R"("s"zz)", 3, mismatch("a string")},
      {"number needs the byte after it", "12,", 3, mismatch("a number")},
      {"array", "[1]x", 3, mismatch("an array")},
      {"literal", "true!", 4, mismatch("a boolean")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At one byte per read, served() tells exactly how many bytes the reader asked for; a larger
    // chunk would add bytes it had not needed.
    ChunkedSource source(c.body, 1);
    expectOutcome(readFlag(source), c.want);
    EXPECT_EQ(source.served(), c.consumed);
  }
}

TEST(ReadFlagTest, EndlessTextAfterTheValueIsNotRead) {
  // The second piece repeats 2^64 - 1 times, so a reader that tried to drain the body would not
  // finish.
  PatternSource source({{R"({"flag":"x"})"}, {repeat("x", 4096), ~std::uint64_t{0}}});
  Result<Flag> got = readFlag(source);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value().flag, "x");
  // Some read-ahead past the 12-byte object is allowed, since this source fills whatever buffer it
  // is given; the bound only keeps it small.
  EXPECT_LE(source.served(), 8192u);
}

TEST(ReadFlagTest, LongBlankPrefix) {
  // This is 64 MiB, a whole number of the 4096-byte pieces used below: 67108864 / 4096 = 16384
  // repetitions.
  constexpr std::uint64_t kPrefix = 64ull << 20;
  PatternSource source({{repeat(" \t\r\n", 1024), kPrefix / 4096}, {R"({"flag":"ok"})"}});
  Result<Flag> got = readFlag(source);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value().flag, "ok");
  // {"flag":"ok"} is 13 bytes long. The body stops right there, so reading ahead cannot raise the
  // count and it can be compared exactly.
  EXPECT_EQ(source.served(), kPrefix + 13);
}

// Heap in use according to the C allocator (small blocks and mapped blocks).
[[maybe_unused]] std::size_t heapInUse() {
  // The fields of mallinfo2 are size_t, where those of the older mallinfo are int and can overflow
  // on a large heap.
  struct mallinfo2 info = mallinfo2();
  // glibc can give a large request its own mapping, counted in hblkhd and not in uordblks. Without
  // the second term a buffer of several megabytes could go unseen.
  return info.uordblks + info.hblkhd;
}

// Whatever the body's size, one read holds only the flag text and a small constant.
TEST(ReadFlagTest, MemoryDoesNotGrowWithTheBody) {
#ifdef FLAGVAULT_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#else
  constexpr std::size_t kRepeats = 4096;  // each piece below is 4 KiB: 16 MiB per body
  // The flag comes after the bulk, so the reader must get through all of it before it finds the
  // text.
  const std::string tail = R"(,"flag":"ok"})";
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  // Each case puts the bulk where a simple reader might store it: blanks, a skipped string, a
  // member name, array elements. The flag-like name begins with flag and goes on with escaped
  // capital Fs, so it starts as a match and has to be ruled out without being kept.
  const std::vector<Case> cases = {
      {"blank prefix", {{repeat(" ", 4096), kRepeats}, {R"({"flag":"ok"})"}}},
      {"skipped string", {{R"({"s":")"}, {repeat("ab\\u00e9\xC3\xA9\x80", 512), kRepeats},
                          {"\"" + tail}}},
      {"member name", {{R"({")"}, {repeat("name", 1024), kRepeats}, {"\":1" + tail}}},
      {"flag-like name", {{R"({"flag)"}, {repeat("\\u0046", 682), kRepeats}, {"\":1" + tail}}},
      {"skipped array", {{R"({"a":[)"}, {repeat("-1.5e3,", 585), kRepeats}, {"0]" + tail}}},
      {"skipped objects", {{R"({"a":[)"}, {repeat(R"({"k":[]},)", 455), kRepeats},
                           {"0]" + tail}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured before the source copies its pieces, so those few kilobytes count towards the limit
    // below.
    std::size_t base = heapInUse();
    std::size_t peak = base;
    // Sampling before each read catches memory the reader holds midway, even if it is freed before
    // readFlag returns.
    PatternSource source(c.pieces, [&] { peak = std::max(peak, heapInUse()); });
    Result<Flag> got = readFlag(source);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().flag, "ok");
    // Shows that the bulk was really read, without which a low peak would prove nothing. The
    // shortest body repeats 682 escapes of 6 bytes: 4092 * 4096 bytes is a little under 16 MiB,
    // hence 15.
    EXPECT_GT(source.served(), 15u << 20);
    // peak starts at base and only grows, so the unsigned difference cannot wrap. The limit is a
    // 64th of 16 MiB, far below what storing the bulk would take.
    EXPECT_LT(peak - base, 256u * 1024) << "bytes held while reading";
  }
#endif
}

struct WriteCase {
  const char* name;
  std::string text;
  std::string json;
  std::string readBack;  // what the reader makes of `json`
};

// Both AppendJsonStringTest tests walk this one table, which is built on the first call and then
// kept.
const std::vector<WriteCase>& writeCases() {
  static const std::vector<WriteCase> cases = {
      {"empty", "", R"("")", ""},
      {"plain", "plain text", R"("plain text")", "plain text"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"other control bytes", "\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")",
       "\0\x01\x0b\x1f"s},
      {"markup characters", "<a>&", R"("\u003ca\u003e\u0026")", "<a>&"},
      {"slash and DEL unchanged", "/\x7F", "\"/\x7F\"", "/\x7F"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")",
       "\xE2\x80\xA8x\xE2\x80\xA9"},
      {"their neighbours unchanged", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\"",
       "\xE2\x80\xA7\xE2\x80\xAA"},
      {"valid UTF-8 unchanged", "\xC3\xA9\xE2\x82\xAC" + kGrin + kR + "\xF4\x8F\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC" + kGrin + kR + "\xF4\x8F\xBF\xBF\"",
       "\xC3\xA9\xE2\x82\xAC" + kGrin + kR + "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80" "b", R"("a\ufffdb")", "a" + kR + "b"},
      {"truncated 3-byte", "\xE2\x82" "a", R"("\ufffd\ufffda")", kR + kR + "a"},
      {"truncated 3-byte at the end", "\xE2\x82", R"("\ufffd\ufffd")", kR + kR},
      {"overlong", "\xC0\x80", R"("\ufffd\ufffd")", kR + kR},
      {"surrogate in UTF-8", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", kR + kR + kR},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       kR + kR + kR + kR},
      {"bytes no sequence starts with", "\xF5\xFF", R"("\ufffd\ufffd")", kR + kR},
      {"lead byte then a sequence", "\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\"", kR + "\xC3\xA9"},
      {"truncated before a quote", "\xC3\"", R"("\ufffd\"")", kR + "\""},
  };
  return cases;
}

TEST(AppendJsonStringTest, Escapes) {
  for (const WriteCase& c : writeCases()) {
    SCOPED_TRACE(c.name);
    // Text already in the string shows that the function appends and leaves what was there alone.
    std::string out = "x:";
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "x:" + c.json);
  }
}

// What the writer produces, the reader takes back as the same (replaced) text.
TEST(AppendJsonStringTest, ReaderTakesItBack) {
  for (const WriteCase& c : writeCases()) {
    SCOPED_TRACE(c.name);
    // appendJsonString writes the surrounding quotes itself, so only the name, the colon and the
    // braces are added by hand.
    std::string body = R"({"flag":)";
    appendJsonString(body, c.text);
    body += "}";
    ChunkedSource source(body, kWhole);
    expectOutcome(readFlag(source), flag(c.readBack));
  }
}

TEST(JsonObjectTest, EmptyMap) { EXPECT_EQ(jsonObject({}), "{}"); }

TEST(JsonObjectTest, MembersSortedByteByByteAndEscaped) {
  std::map<std::string, std::string> flags;
  // Twelve entries make byte order differ from number order: flag_10 and flag_11 come before
  // flag_2, because '1' sorts below '2'.
  for (int i = 0; i < 12; ++i) flags["flag_" + std::to_string(i)] = "v" + std::to_string(i);
  EXPECT_EQ(jsonObject(flags),
            R"({"flag_0":"v0","flag_1":"v1","flag_10":"v10","flag_11":"v11","flag_2":"v2",)"
            R"("flag_3":"v3","flag_4":"v4","flag_5":"v5","flag_6":"v6","flag_7":"v7",)"
            R"("flag_8":"v8","flag_9":"v9"})");
  EXPECT_EQ(jsonObject({{"error", "json syntax error: unexpected character '<' x"}}),
            R"({"error":"json syntax error: unexpected character '\u003c' x"})");
  // Names are escaped as well, but the order follows their raw bytes taken as unsigned: 61 comes
  // before C3, even where char is signed.
  EXPECT_EQ(jsonObject({{"\xC3\xA9", "\x80"}, {"a\"", ""}}),
            "{\"a\\\"\":\"\",\"\xC3\xA9\":\"\\ufffd\"}");
}

}  // namespace
}  // namespace flagvault::vault

namespace flagvault::vault {
namespace {

// Against the map-built object, over counts that cross each number of digits, with texts that
// need escapes and empty ones.
TEST(JsonNumberedObjectTest, MatchesTheSortedMapForEveryCount) {
  const std::string samples[] = {"plain", "", "q\"<\x01\xE2\x80\xA8", "\xFF", "\xC3\xA9t\xC3\xA9"};
  // The counts sit around 10, 100 and 1000, where the numbers gain a digit and sorted order parts
  // from index order. With 11 texts, text 10 has to be written between texts 1 and 2.
  for (std::size_t n : {0u, 1u, 2u, 9u, 10u, 11u, 19u, 20u, 99u, 100u, 101u, 109u, 110u, 999u,
                        1000u, 1001u, 1234u}) {
    SCOPED_TRACE(n);
    PackedTexts texts;
    std::map<std::string, std::string> map;
    for (std::size_t i = 0; i < n; ++i) {
      // The added number keeps the texts apart when a sample comes round again: i = 0 gives
      // "plain0" and i = 5 gives "plain35", so a text placed under the wrong number shows.
      std::string text = samples[i % std::size(samples)] + std::to_string(i * 7);
      texts.push_back(text);
      // The map sorts by full name, while texts keeps index order and holds no names.
      // jsonNumberedObject gets only the prefix and has to arrive at the same order by itself.
      map.emplace("flag_" + std::to_string(i), text);
    }
    ASSERT_EQ(texts.size(), n);
    EXPECT_EQ(jsonNumberedObject("flag_", texts), jsonObject(map));
  }
}

}  // namespace
}  // namespace flagvault::vault
