#include "vault/codec/json.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace flagvault::vault {
namespace {

// Bytes asked of the body per read: small enough that a huge body never sits in memory.
constexpr std::size_t kChunkBytes = 4096;
// Deepest nesting of objects and arrays accepted, the outermost value counting as 1.
constexpr std::size_t kMaxDepth = 10000;

// What peek() and next() return instead of a byte.
constexpr int kEnd = -1;     // the body ended
constexpr int kFailed = -2;  // the body could not be read, or the value is already refused

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

constexpr std::string_view kSyntaxPrefix = "json syntax error: unexpected character ";
constexpr std::string_view kMismatchPrefix = "json type mismatch: ";

// Where a syntax error was met, as the end of its message.
constexpr std::string_view kAtValue = "where a value should begin";
constexpr std::string_view kAtName = "where an object member name should begin";
constexpr std::string_view kAfterName = "after an object member name";
constexpr std::string_view kAfterMember = "after an object member";
constexpr std::string_view kAfterElement = "after an array element";
constexpr std::string_view kInString = "inside a string";
constexpr std::string_view kInEscape = "in a string escape";
constexpr std::string_view kInUnicodeEscape = "in a Unicode escape";
constexpr std::string_view kInNumber = "in a number";
constexpr std::string_view kTooDeep = "beyond the nesting limit of 10000 levels";

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 if none does.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  return utf8::decode(text.substr(i), cp);
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";

// A byte as the messages quote it: printable ASCII as itself, everything else escaped, so a
// message is always plain ASCII whatever the body held.
std::string quoteByte(unsigned char b) {
  std::string q = "'";
  switch (b) {
    case '\'': q += "\\'"; break;
    case '\\': q += "\\\\"; break;
    case '\t': q += "\\t"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    default:
      if (b >= 0x20 && b < 0x7F) {
        q.push_back(static_cast<char>(b));
      } else {
        q += "\\x";
        q.push_back(kHexDigits[b >> 4]);
        q.push_back(kHexDigits[b & 0xF]);
      }
  }
  q += "'";
  return q;
}

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The JSON type of the value that starts with `c`, with its article; empty for null and for a
// byte no value starts with.
std::string_view typeStartingWith(int c) {
  if (c == '"') return "a string";
  if (c == '-' || isDigit(c)) return "a number";
  if (c == 't' || c == 'f') return "a boolean";
  if (c == '[') return "an array";
  if (c == '{') return "an object";
  return {};
}

// Decoded member names are kept only this far: enough to tell "flag" from everything else.
constexpr std::size_t kNameKeep = 4;

// The exact spelling is one of the ASCII case variants, so one folded comparison covers both
// tests. Only ASCII letters fold: no other character stands for a letter of "flag".
bool isFlagName(std::string_view name) {
  constexpr std::string_view kFlag = "flag";
  if (name.size() != kFlag.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFlag[i]) return false;
  }
  return true;
}

// One pass over one body. Every step returns false once the value is refused; the reason is
// then in error_.
class Reader {
 public:
  explicit Reader(ByteSource& body) : body_(body) {}

  Result<Flag> read() {
    skipBlanks();
    int c = peek();
    if (c == kEnd) return Error{"EOF"};
    if (c == kFailed) return *error_;
    bool ok = true;
    if (c == '{') {
      ++pos_;
      ok = members();
    } else {
      std::string_view type = typeStartingWith(c);
      if (!type.empty()) {
        noteMismatch("the body must be an object or null, found " + std::string(type));
      }
      ok = skipValue(0);
    }
    if (!ok) return *error_;
    if (mismatch_) return *mismatch_;
    return std::move(flag_);
  }

 private:
  int refill() {
    if (ended_) return kEnd;
    if (error_) return kFailed;
    Result<std::size_t> got = body_.read(buf_, sizeof buf_);
    if (!got) {
      error_ = got.error();
      return kFailed;
    }
    if (got.value() == 0) {
      ended_ = true;
      return kEnd;
    }
    pos_ = 0;
    end_ = std::min(got.value(), sizeof buf_);
    return static_cast<unsigned char>(buf_[0]);
  }

  int peek() { return pos_ < end_ ? static_cast<unsigned char>(buf_[pos_]) : refill(); }

  int next() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }

  void skipBlanks() {
    for (;;) {
      while (pos_ < end_ && isBlank(buf_[pos_])) ++pos_;
      if (pos_ < end_ || refill() < 0) return;
    }
  }

  // Refuses the value at `c` (a byte, kEnd or kFailed) met `where`.
  bool fail(int c, std::string_view where) {
    if (c == kEnd) {
      error_ = Error{"unexpected EOF"};
    } else if (c >= 0) {
      std::string text(kSyntaxPrefix);
      text += quoteByte(static_cast<unsigned char>(c));
      text += ' ';
      text += where;
      error_ = Error{std::move(text)};
    }
    return false;
  }

  // Only the first mismatch is reported, and only if the whole value turns out well formed.
  void noteMismatch(std::string what) {
    if (!mismatch_) mismatch_ = Error{std::string(kMismatchPrefix) + what};
  }

  // The members of the outermost object, whose opening brace is consumed.
  bool members() {
    skipBlanks();
    int c = next();
    if (c == '}') return true;
    for (;;) {
      name_.clear();
      if (!memberName(c, &name_, kNameKeep)) return false;
      skipBlanks();
      c = peek();
      if (!isFlagName(name_)) {
        if (!skipValue(1)) return false;
      } else if (c == '"') {
        ++pos_;
        std::string().swap(flag_.flag);  // the last match wins; an earlier one is not kept
        if (!string(&flag_.flag, std::string::npos)) return false;
      } else {
        std::string_view type = typeStartingWith(c);
        if (!type.empty()) {
          noteMismatch("the flag field must be a string or null, found " + std::string(type));
        }
        if (!skipValue(1)) return false;  // null passes here and changes nothing
      }
      skipBlanks();
      c = next();
      if (c == '}') return true;
      if (c != ',') return fail(c, kAfterMember);
      skipBlanks();
      c = next();
    }
  }

  // A member name starting at `c`, then its colon. The decoded name goes to `name` (null:
  // validated only), kept up to a little over `keep` bytes.
  bool memberName(int c, std::string* name, std::size_t keep) {
    if (c != '"') return fail(c, kAtName);
    if (!string(name, keep)) return false;
    skipBlanks();
    c = next();
    if (c != ':') return fail(c, kAfterName);
    return true;
  }

  // Validates one value and stores nothing of it. `outer` is the number of containers around
  // it. Nesting is tracked in open_, never by recursion, so depth costs no stack.
  bool skipValue(std::size_t outer) {
    open_.clear();
    for (;;) {
      skipBlanks();
      int c = next();
      if (c == '{' || c == '[') {
        if (outer + open_.size() + 1 > kMaxDepth) return fail(c, kTooDeep);
        open_.push_back(static_cast<char>(c));
        skipBlanks();
        if (c == '[') {
          if (peek() != ']') continue;  // read the first element
          ++pos_;
          open_.pop_back();
        } else {
          c = next();
          if (c != '}') {
            if (!memberName(c, nullptr, 0)) return false;
            continue;  // read the first member's value
          }
          open_.pop_back();
        }
      } else if (c == '"') {
        if (!string(nullptr, 0)) return false;
      } else if (c == 't') {
        if (!literal("rue", "in the literal true")) return false;
      } else if (c == 'f') {
        if (!literal("alse", "in the literal false")) return false;
      } else if (c == 'n') {
        if (!literal("ull", "in the literal null")) return false;
      } else if (c == '-' || isDigit(c)) {
        if (!number(c)) return false;
      } else {
        return fail(c, kAtValue);
      }
      if (!closeContainers()) return false;
      if (open_.empty()) return true;
    }
  }

  // After a complete value: closes every container that ends here, then consumes the comma
  // (and for an object the next member's name and colon) before the next value, if any.
  bool closeContainers() {
    while (!open_.empty()) {
      skipBlanks();
      int c = next();
      bool array = open_.back() == '[';
      if (c == (array ? ']' : '}')) {
        open_.pop_back();
        continue;
      }
      if (c != ',') return fail(c, array ? kAfterElement : kAfterMember);
      if (array) return true;
      skipBlanks();
      return memberName(next(), nullptr, 0);
    }
    return true;
  }

  // The rest of a literal whose first letter is consumed.
  bool literal(std::string_view rest, std::string_view where) {
    for (char want : rest) {
      int c = next();
      if (c != want) return fail(c, where);
    }
    return true;
  }

  void skipDigits() {
    while (isDigit(peek())) ++pos_;
  }

  // A number whose first byte `c` is consumed. It ends at the first byte that cannot continue
  // it, which is left unread, or at the end of the body.
  bool number(int c) {
    if (c == '-') {
      c = next();
      if (!isDigit(c)) return fail(c, kInNumber);
    }
    if (c != '0') skipDigits();
    if (peek() == '.') {
      ++pos_;
      c = next();
      if (!isDigit(c)) return fail(c, kInNumber);
      skipDigits();
    }
    c = peek();
    if (c == 'e' || c == 'E') {
      ++pos_;
      c = next();
      if (c == '+' || c == '-') c = next();
      if (!isDigit(c)) return fail(c, kInNumber);
      skipDigits();
    }
    return peek() != kFailed;
  }

  // Adds `bytes` to `out` unless it is null or already holds more than `keep` bytes.
  static void put(std::string* out, std::size_t keep, std::string_view bytes) {
    if (out != nullptr && out->size() <= keep) out->append(bytes);
  }

  // The rest of a string whose opening quote is consumed, decoded onto `out` (null: validated
  // only, and then its bytes need no UTF-8 check since nothing is kept).
  bool string(std::string* out, std::size_t keep) {
    char32_t high = 0;  // a \u high surrogate still waiting for its low half
    for (;;) {
      int c = peek();
      if (c < 0) return fail(c, kInString);
      if (high != 0 && c != '\\') {
        put(out, keep, kReplacement);
        high = 0;
      }
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out, keep, high)) return false;
      } else if (c < 0x20) {
        return fail(c, kInString);
      } else if (c >= 0x80 && out != nullptr) {
        utf8Sequence(out, keep);
      } else {
        plainRun(out, keep);
      }
    }
  }

  // The bytes from here that stand for themselves, as far as the buffer goes.
  void plainRun(std::string* out, std::size_t keep) {
    std::size_t start = pos_;
    bool decodesUtf8 = out != nullptr;
    while (pos_ < end_) {
      auto b = static_cast<unsigned char>(buf_[pos_]);
      if (b < 0x20 || b == '"' || b == '\\' || (b >= 0x80 && decodesUtf8)) break;
      ++pos_;
    }
    put(out, keep, std::string_view(buf_ + start, pos_ - start));
  }

  // One UTF-8 sequence in a kept string, or U+FFFD for each byte of a broken one. A broken
  // sequence only ever swallows continuation bytes, none of which could begin a sequence, so
  // one U+FFFD per swallowed byte is the same as rescanning them.
  void utf8Sequence(std::string* out, std::size_t keep) {
    char seq[4];
    seq[0] = buf_[pos_++];
    utf8::Lead lead = utf8::lead(static_cast<unsigned char>(seq[0]));
    if (lead.continuations < 0) {
      put(out, keep, kReplacement);
      return;
    }
    int n = 1;
    int low = lead.low, high = lead.high;
    while (n <= lead.continuations) {
      int c = peek();  // kEnd and kFailed are out of range; the caller meets them again
      if (c < low || c > high) break;
      ++pos_;
      seq[n++] = static_cast<char>(c);
      low = 0x80;
      high = 0xBF;
    }
    if (n == lead.continuations + 1) {
      put(out, keep, std::string_view(seq, static_cast<std::size_t>(n)));
    } else {
      for (int k = 0; k < n; ++k) put(out, keep, kReplacement);
    }
  }

  // An escape whose backslash is consumed. A \u high surrogate waits in `high` for a low one;
  // when anything else follows, it becomes U+FFFD and what follows is read on its own.
  bool escape(std::string* out, std::size_t keep, char32_t& high) {
    int c = next();
    if (c == 'u') {
      char32_t cp = 0;
      for (int k = 0; k < 4; ++k) {
        int d = next();
        int v = hexValue(d);
        if (v < 0) return fail(d, kInUnicodeEscape);
        cp = cp << 4 | static_cast<char32_t>(v);
      }
      if (high != 0) {
        char32_t pendingHigh = std::exchange(high, 0);
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          if (out != nullptr && out->size() <= keep) {
            appendUtf8(*out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
          }
          return true;
        }
        put(out, keep, kReplacement);
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        high = cp;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        put(out, keep, kReplacement);
      } else if (out != nullptr && out->size() <= keep) {
        appendUtf8(*out, cp);
      }
      return true;
    }
    if (high != 0) {
      put(out, keep, kReplacement);
      high = 0;
    }
    char decoded;
    switch (c) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: return fail(c, kInEscape);
    }
    put(out, keep, std::string_view(&decoded, 1));
    return true;
  }

  ByteSource& body_;
  char buf_[kChunkBytes];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
  std::optional<Error> mismatch_;
  std::vector<char> open_;  // the containers open inside the value being skipped
  std::string name_;        // the current member name of the outermost object, cut short
  Flag flag_;
};

// Bytes below 0x80 that a JSON string holds unchanged.
bool isPlainAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void appendAsciiEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
  }
}

}  // namespace

Result<Flag> readFlag(ByteSource& body) {
  // The reader carries its chunk buffer; keep it off the connection thread's modest stack.
  auto reader = std::make_unique<Reader>(body);
  return reader->read();
}

void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && isPlainAscii(static_cast<unsigned char>(text[i]))) ++i;
    out.append(text, start, i - start);
    if (i == text.size()) break;
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      appendAsciiEscape(out, b);
      ++i;
      continue;
    }
    std::size_t length = utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they are never written raw.
    if (length == 3 && b == 0xE2 && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  out.push_back('"');
}

std::string jsonObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out.push_back(',');
    appendJsonString(out, name);
    out.push_back(':');
    appendJsonString(out, value);
  }
  out.push_back('}');
  return out;
}

std::string jsonNumberedObject(std::string_view prefix, const PackedTexts& texts) {
  const std::size_t n = texts.size();
  std::string out;
  // Names, quotes, colons and commas take fewer than 16 bytes each beside the prefix; only
  // escapes can make the answer outgrow this.
  out.reserve(2 + texts.bytes() + n * (prefix.size() + 16));
  out.push_back('{');
  std::string name(prefix);
  auto append = [&](std::size_t i) {
    if (out.size() > 1) out.push_back(',');
    name.resize(prefix.size());
    name += std::to_string(i);
    appendJsonString(out, name);
    out.push_back(':');
    appendJsonString(out, texts[i]);
  };
  // Decimal numbers in the byte order of their texts: "0", then a pre-order walk of the tree
  // in which the children of i are 10i to 10i + 9 ("1", "10", "100", ..., "101", ..., "11").
  if (n > 0) append(0);
  for (std::size_t i = 1; i < n;) {
    append(i);
    if (i <= (n - 1) / 10) {
      i *= 10;  // the first child exists: 10i < n
      continue;
    }
    // The next sibling of i or of its nearest ancestor that has one; none past the last.
    while (i > 0 && (i % 10 == 9 || i + 1 >= n)) i /= 10;
    if (i == 0) break;
    ++i;
  }
  out.push_back('}');
  return out;
}

}  // namespace flagvault::vault
