/*
 * Reads, creates, changes and writes out a text keyring: one index key, numbered keys and the
 * number of the active one. readKeyringFile() checks the file's type and mode before parse()
 * builds the ring, while generate() starts a new one. addKey(), activate() and retire() change
 * only the object in memory, and text() gives the form to save. Key numbers stay unique and the
 * active number has to name a held key, since active() dereferences the lookup unchecked.
 * Replacing a key therefore goes in that order: add, activate, then retire the old one.
 */
#include "vault/seal/keyring.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cerrno>
#include <optional>

#include "common/console.hpp"

namespace flagvault::vault {

namespace {

constexpr std::string_view kHeader = "flagvault-keyring 1";

// Takes exactly two digits per byte, in either case, and gives nothing for any other length or
// character.
std::optional<std::array<unsigned char, kSealKeyBytes>> parseHexKey(std::string_view text) {
  if (text.size() != 2 * kSealKeyBytes) return std::nullopt;
  std::array<unsigned char, kSealKeyBytes> bytes{};
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < kSealKeyBytes; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::nullopt;
    }
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return bytes;
}

void appendHex(std::string& out, const SecretKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < SecretKey::size(); ++i) {
    out += kDigits[key.data()[i] >> 4];
    out += kDigits[key.data()[i] & 0xf];
  }
}

std::optional<SecretKey> randomKey() {
  std::array<unsigned char, kSealKeyBytes> bytes{};
  // RAND_bytes reports success only with 1; after anything else the buffer must not become a key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  SecretKey key(bytes);
  // The SecretKey holds its own copy by now, so the local one can be wiped.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave an empty word here, which is dropped; a blank line thus has no words
    // at all.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// The error's number is 1 when the file cannot be opened, is refused or cannot be read, and 2 when
// parse() rejects its contents.
Result<Keyring, KeyringFileError> readKeyringFile(const std::string& path) {
  const std::string where = std::string(kKeyringVariable) + ": " + path + ": ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KeyringFileError{1, where + systemMessage(errno)};
  struct stat st {};
  // fstat looks at the open descriptor, so the type and mode checked belong to the very file read
  // below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return KeyringFileError{1, where + "not a regular file"};
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 and
  // 0400 both give 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return KeyringFileError{1, where + "others than its owner may read or change it (mode " +
                                   mode + "): make it 0600"};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close() and the wipe may change errno.
      const int failure = errno;
      ::close(fd);
      OPENSSL_cleanse(text.data(), text.size());
      return KeyringFileError{1, where + systemMessage(failure)};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > (1 << 20)) break;  // no keyring is this long; parse() refuses the rest
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  ::close(fd);
  Result<Keyring> ring = Keyring::parse(text);
  // Wiped before the outcome is looked at, so a rejected keyring's text is cleared as well as an
  // accepted one's.
  OPENSSL_cleanse(text.data(), text.size());
  if (!ring) return KeyringFileError{2, where + ring.error().text};
  return std::move(ring).value();
}

// OPENSSL_cleanse is not optimised away, as a plain memset on memory about to die could be.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<std::uint32_t> parseKeyId(std::string_view text) {
  // Refusing a leading zero leaves each number one spelling, and six digits at most cannot
  // overflow 32 bits.
  if (text.empty() || text.size() > 6 || text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12a" succeeds with 12; the end
  // test is what rejects it.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kMaxSealKeyId) {
    return std::nullopt;
  }
  return value;
}

// After the header, the items may come in any order. What needs the whole text, such as a missing
// item or an active number without its key, is checked after the loop. Errors name the line or the
// key number but never repeat the line's contents.
Result<Keyring> Keyring::parse(std::string_view text) {
  Keyring ring;
  bool header = false;
  bool index = false;
  std::optional<std::uint32_t> active;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read: find() gives npos and everything left is
    // consumed.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> w = words(line);
    // Skipped lines have been counted already, so error numbers match an editor's. A '#' starts a
    // comment only as the first character of a line's first word; after a key it would be an extra
    // word and fail the size check.
    if (w.empty() || w[0].starts_with('#')) continue;
    const auto wrong = [&](std::string_view why) {
      return Error{"line " + std::to_string(number) + ": " + std::string(why)};
    };
    if (!header) {
      if (w.size() != 2 || w[0] != "flagvault-keyring" || w[1] != "1") {
        return wrong("not a flagvault keyring (its first line must be \"" +
                     std::string(kHeader) + "\")");
      }
      header = true;
    } else if (w[0] == "index") {
      if (index) return wrong("a second index key");
      std::optional<std::array<unsigned char, kSealKeyBytes>> bytes;
      // The word count is tested first, so w[1] is read only when it exists; the same holds for
      // the key and active lines.
      if (w.size() != 2 || !(bytes = parseHexKey(w[1]))) {
        return wrong("an index key is 64 hexadecimal digits");
      }
      ring.index_ = SecretKey(*bytes);
      OPENSSL_cleanse(bytes->data(), bytes->size());
      index = true;
    } else if (w[0] == "key") {
      std::optional<std::uint32_t> id;
      std::optional<std::array<unsigned char, kSealKeyBytes>> bytes;
      if (w.size() != 3 || !(id = parseKeyId(w[1])) || !(bytes = parseHexKey(w[2]))) {
        return wrong("a key is a number from 1 to 999999 and 64 hexadecimal digits");
      }
      // Checked before the push: find() returns the first match, so a second key with the same
      // number could never be reached.
      if (ring.find(*id) != nullptr) return wrong("a second key " + std::to_string(*id));
      ring.keys_.push_back({*id, SecretKey(*bytes)});
      OPENSSL_cleanse(bytes->data(), bytes->size());
    } else if (w[0] == "active") {
      if (active) return wrong("a second active line");
      if (w.size() != 2 || !(active = parseKeyId(w[1]))) {
        return wrong("active names a key number from 1 to 999999");
      }
    } else {
      return wrong("unknown item (index, key or active)");
    }
  }
  if (!header) return Error{"empty: not a flagvault keyring"};
  if (!index) return Error{"no index key"};
  if (ring.keys_.empty()) return Error{"no key"};
  if (!active) return Error{"no active line"};
  // Keeps the promise active() relies on.
  if (ring.find(*active) == nullptr) {
    return Error{"the active key " + std::to_string(*active) + " is not in the keyring"};
  }
  ring.active_ = *active;
  return ring;
}

// Both keys are drawn before the ring is filled, so a failure of either gives an error and no
// partial ring.
Result<Keyring> Keyring::generate() {
  Keyring ring;
  std::optional<SecretKey> index = randomKey();
  std::optional<SecretKey> first = randomKey();
  if (!index || !first) return Error{"no random bytes for a key"};
  ring.index_ = *index;
  ring.keys_.push_back({1, *first});
  ring.active_ = 1;
  return ring;
}

// parse() reads this text back to the same keys, skipping the two '#' lines. The string holds
// every key in readable hex, so the caller must handle it as a secret.
std::string Keyring::text() const {
  std::string out =
      "# The flagvault ledger's keyring. Secret: mode 0600, never beside the ledger or its\n"
      "# backups; escrow a copy elsewhere.\n";
  out += kHeader;
  out += "\nindex ";
  appendHex(out, index_);
  out += '\n';
  for (const SealKey& key : keys_) {
    out += "key " + std::to_string(key.id) + ' ';
    appendHex(out, key.key);
    out += '\n';
  }
  out += "active " + std::to_string(active_) + '\n';
  return out;
}

const SealKey& Keyring::active() const { return *find(active_); }

// Null for an unknown number. The pointer leads into keys_, so don't keep it across addKey() or
// retire().
const SealKey* Keyring::find(std::uint32_t id) const {
  const auto it =
      std::find_if(keys_.begin(), keys_.end(), [&](const SealKey& k) { return k.id == id; });
  return it == keys_.end() ? nullptr : &*it;
}

// The new key is not active until activate() is called with the number returned.
Result<std::uint32_t> Keyring::addKey() {
  std::uint32_t highest = 0;
  for (const SealKey& key : keys_) highest = std::max(highest, key.id);
  // Numbers continue from the highest held and gaps are not filled: 1 and 3 give 4. Once the
  // highest is at the limit, adding fails even if lower numbers are free.
  if (highest >= kMaxSealKeyId) return Error{"no key number left"};
  std::optional<SecretKey> key = randomKey();
  if (!key) return Error{"no random bytes for a key"};
  keys_.push_back({highest + 1, *key});
  return highest + 1;
}

Status Keyring::activate(std::uint32_t id) {
  if (find(id) == nullptr) return Error{"no key " + std::to_string(id) + " in the keyring"};
  active_ = id;
  return Status::success();
}

Status Keyring::retire(std::uint32_t id) {
  if (find(id) == nullptr) return Error{"no key " + std::to_string(id) + " in the keyring"};
  // Removing the active key would leave active() dereferencing null; this also means the last key
  // can't be retired while it is active.
  if (id == active_) return Error{"key " + std::to_string(id) + " is active: activate another first"};
  std::erase_if(keys_, [&](const SealKey& k) { return k.id == id; });
  return Status::success();
}

}  // namespace flagvault::vault
