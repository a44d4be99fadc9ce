#pragma once
// The keyring that seals the ledger at rest: an index key, which keys the look-up tags of the
// checksums, and numbered sealing keys, one of them active. New rows are sealed with the active
// key; the others stay to open rows sealed before a rotation, until a reseal has moved them.
//
// Its text (a file of mode 0600, or a systemd credential), one item a line; blank lines and
// lines starting with '#' are ignored:
//
//   flagvault-keyring 1
//   index <64 hexadecimal digits>
//   key <number> <64 hexadecimal digits>      one or more, numbers 1 to 999999, each once
//   active <number>                           one of the keys
//
// Key material lives in memory that is wiped when it is let go, and never leaves this module
// but through the sealing functions (sealed_row.hpp) and text() (for the tool that writes the
// file). Parse errors name the line, never its content.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace flagvault::vault {

inline constexpr std::size_t kSealKeyBytes = 32;

// 32 bytes of key material, wiped on destruction.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const std::array<unsigned char, kSealKeyBytes>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSealKeyBytes; }

 private:
  std::array<unsigned char, kSealKeyBytes> bytes_{};
};

struct SealKey {
  std::uint32_t id = 0;
  SecretKey key;
};

inline constexpr std::uint32_t kMaxSealKeyId = 999999;

class Keyring {
 public:
  // Reads the keyring's text; the error says which line is wrong and why, without its content.
  static Result<Keyring> parse(std::string_view text);
  // A new keyring: a random index key and key 1, active.
  static Result<Keyring> generate();

  // The text parse() reads, for the file.
  std::string text() const;

  const SecretKey& indexKey() const { return index_; }
  const SealKey& active() const;
  // The key numbered `id`, or null.
  const SealKey* find(std::uint32_t id) const;
  const std::vector<SealKey>& keys() const { return keys_; }

  // Adds a random key, numbered one above the highest; returns its number. Not active yet.
  Result<std::uint32_t> addKey();
  // Makes key `id` the one that seals new rows.
  Status activate(std::uint32_t id);
  // Drops key `id`; the active key cannot be dropped.
  Status retire(std::uint32_t id);

 private:
  SecretKey index_;
  std::vector<SealKey> keys_;
  std::uint32_t active_ = 0;
};

// Why a keyring file cannot be used, and the exit status that says so: 1 for a file that
// cannot be read or that others than its owner may read, 2 for a text that is not a keyring.
struct KeyringFileError {
  int exitStatus = 1;
  std::string text;
};

// Reads the keyring file at `path` (FLAGVAULT_LEDGER_KEYRING). The text of an error names the
// variable and the path, never the file's content.
Result<Keyring, KeyringFileError> readKeyringFile(const std::string& path);

inline constexpr std::string_view kKeyringVariable = "FLAGVAULT_LEDGER_KEYRING";

// A key number as written in the keyring and in sealed rows: 1 to 999999, decimal, no sign or
// leading zero.
std::optional<std::uint32_t> parseKeyId(std::string_view text);

}  // namespace flagvault::vault
