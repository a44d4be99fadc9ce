#include "vault/seal/sealed_row.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "vault/codec/base64.hpp"

namespace flagvault::vault {

namespace {

constexpr std::string_view kPrefix = "fv1:";
constexpr std::size_t kTagBytes = 16;

struct FreeCipher {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeCipher>;

// Fetched once: OpenSSL 3 looks an algorithm up in its providers at every implicit use, which
// costs more than sealing a row.
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A context per thread, keyed once and given a new nonce for each row: making a context, or
// setting a key up, per row costs more than the row's encryption. Rows are sealed and opened
// without a wait in between, so a thread's context is never shared. The key is compared by its
// bytes, never by where it lies, so a keyring freed and another made in its place cannot meet
// a stale key schedule.
class ThreadCipher {
 public:
  ThreadCipher() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~ThreadCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;

  // The context, ready for one message under `key` with `nonce`; null when memory ran out.
  EVP_CIPHER_CTX* start(bool encrypt, const SecretKey& key, const unsigned char* nonce) {
    if (!ctx_ || aes256gcm() == nullptr) return nullptr;
    const bool same = ready_ && encrypt_ == encrypt &&
                      CRYPTO_memcmp(key_.data(), key.data(), key_.size()) == 0;
    const int enc = encrypt ? 1 : 0;
    if (same) {
      if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, enc) != 1) return nullptr;
      return ctx_.get();
    }
    ready_ = false;
    // A GCM context's nonce is 96 bits unless told otherwise.
    if (EVP_CipherInit_ex(ctx_.get(), aes256gcm(), nullptr, key.data(), nonce, enc) != 1) {
      return nullptr;
    }
    std::copy(key.data(), key.data() + key_.size(), key_.begin());
    encrypt_ = encrypt;
    ready_ = true;
    return ctx_.get();
  }

 private:
  CipherContext ctx_;
  std::array<unsigned char, kSealKeyBytes> key_{};
  bool encrypt_ = false;
  bool ready_ = false;
};

EVP_CIPHER_CTX* startCipher(bool encrypt, const SecretKey& key, const unsigned char* nonce) {
  thread_local ThreadCipher cipher;
  return cipher.start(encrypt, key, nonce);
}

// A checksum as sealed: 40 lowercase hexadecimal digits as their 20 bytes.
constexpr std::size_t kChecksumBytes = kChecksumChars / 2;

void appendChecksumBytes(std::string& out, std::string_view hex) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
}

std::string checksumHex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * raw.size(), '\0');
  char* out = hex.data();
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0xf];
  }
  return hex;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// What the seal binds a value to: the format, the key, the row's owner and its flag. Each
// part but the last has a fixed length or ends at a NUL that the tags (hexadecimal) never hold.
std::string associatedData(std::uint32_t keyId, std::string_view ownerTag,
                           std::string_view flagTag) {
  std::string out;
  out.reserve(48 + ownerTag.size() + flagTag.size());
  out += "flagvault sealed row 1";
  out += '\0';
  out += std::to_string(keyId);
  out += '\0';
  out += ownerTag;
  out += '\0';
  out += flagTag;
  return out;
}

// Wipes a string that held a row in the clear when it goes.
class ScopeWipe {
 public:
  explicit ScopeWipe(std::string& text) : text_(text) {}
  ~ScopeWipe() { OPENSSL_cleanse(text_.data(), text_.size()); }
  ScopeWipe(const ScopeWipe&) = delete;
  ScopeWipe& operator=(const ScopeWipe&) = delete;

 private:
  std::string& text_;
};

}  // namespace

std::string lookupTag(const Keyring& ring, TagKind kind, std::string_view checksum) {
  std::string message = kind == TagKind::kFlag  ? "flagvault flag_checksum"
                        : kind == TagKind::kKey ? "flagvault key_checksum"
                                                : "flagvault seal mark";
  message += '\0';
  message += checksum;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(sha256(), ring.indexKey().data(), static_cast<int>(SecretKey::size()),
       bytes(message), message.size(), mac, &size);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  size = std::min<unsigned int>(size, kLookupTagBytes);  // HMAC truncated, as usual for tags
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 0xf];
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return hex;
}

std::optional<std::string> sealRow(const Keyring& ring, std::string_view ownerTag,
                                   std::string_view flagTag, const RowContent& row) {
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
  return sealRowWithNonce(ring, ownerTag, flagTag, row, nonce);
}

std::string sealRowWithNonce(const Keyring& ring, std::string_view ownerTag,
                             std::string_view flagTag, const RowContent& row,
                             const unsigned char (&nonce)[kNonceBytes]) {
  if (!sealableChecksum(row.flagChecksum) || !sealableChecksum(row.keyChecksum)) {
    throw std::invalid_argument("a checksum to seal is not 40 lowercase hexadecimal digits");
  }
  std::string value;
  value.reserve(2 * kChecksumBytes + row.cipherText.size());
  appendChecksumBytes(value, row.flagChecksum);
  appendChecksumBytes(value, row.keyChecksum);
  value += row.cipherText;
  ScopeWipe wipe(value);
  const SealKey& key = ring.active();
  const std::string aad = associatedData(key.id, ownerTag, flagTag);
  std::string blob(kNonceBytes + value.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::copy(nonce, nonce + kNonceBytes, out);
  EVP_CIPHER_CTX* ctx = startCipher(true, key.key, nonce);
  int length = 0;
  // Each call below fails only when memory runs out; a half-sealed value is never stored.
  if (ctx == nullptr ||
      EVP_EncryptUpdate(ctx, nullptr, &length, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, out + kNonceBytes, &length, bytes(value),
                        static_cast<int>(value.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + kNonceBytes + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + value.size()) != 1) {
    throw std::bad_alloc();
  }
  return std::string(kPrefix) + std::to_string(key.id) + ':' + base64Encode(blob);
}

bool sealableChecksum(std::string_view checksum) {
  return checksum.size() == kChecksumChars &&
         checksum.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::uint32_t> sealedKeyId(std::string_view sealed) {
  if (!sealed.starts_with(kPrefix)) return std::nullopt;
  sealed.remove_prefix(kPrefix.size());
  const std::size_t colon = sealed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parseKeyId(sealed.substr(0, colon));
}

namespace {

// Opens `sealed` into `value`: the two checksums' bytes, then the cipher text. On failure
// `value` holds nothing of the row.
std::optional<OpenError> openValue(const Keyring& ring, std::string_view ownerTag,
                                   std::string_view flagTag, std::string_view sealed,
                                   std::string& value) {
  const std::optional<std::uint32_t> id = sealedKeyId(sealed);
  if (!id) return OpenError{OpenFailure::kNotSealed};
  const SealKey* key = ring.find(*id);
  if (key == nullptr) return OpenError{OpenFailure::kKeyMissing, *id};
  const std::size_t colon = sealed.find(':', kPrefix.size());
  const std::optional<std::string> blob = base64DecodeStrict(sealed.substr(colon + 1));
  if (!blob || blob->size() < kNonceBytes + kTagBytes) {
    return OpenError{OpenFailure::kRefused, *id};
  }
  const std::string aad = associatedData(*id, ownerTag, flagTag);
  const auto* in = bytes(*blob);
  const std::size_t size = blob->size() - kNonceBytes - kTagBytes;
  value.assign(size, '\0');
  EVP_CIPHER_CTX* ctx = startCipher(false, key->key, in);
  int length = 0;
  unsigned char tag[kTagBytes];
  std::copy(in + kNonceBytes + size, in + blob->size(), tag);
  if (ctx == nullptr) throw std::bad_alloc();
  const bool opened =
      EVP_DecryptUpdate(ctx, nullptr, &length, bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(value.data()), &length,
                        in + kNonceBytes, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(value.data()) + length,
                          &length) == 1;
  if (!opened || value.size() < 2 * kChecksumBytes) {
    OPENSSL_cleanse(value.data(), value.size());
    value.clear();
    return OpenError{OpenFailure::kRefused, *id};
  }
  return std::nullopt;
}

}  // namespace

Result<RowContent, OpenError> openRow(const Keyring& ring, std::string_view ownerTag,
                                      std::string_view flagTag, std::string_view sealed) {
  std::string value;
  ScopeWipe wipe(value);
  if (std::optional<OpenError> failed = openValue(ring, ownerTag, flagTag, sealed, value)) {
    return *failed;
  }
  const std::string_view plain(value);
  return RowContent{checksumHex(plain.substr(0, kChecksumBytes)),
                    checksumHex(plain.substr(kChecksumBytes, kChecksumBytes)),
                    std::string(plain.substr(2 * kChecksumBytes))};
}

Result<std::string, OpenError> openCipherText(const Keyring& ring, std::string_view ownerTag,
                                              std::string_view flagTag, std::string_view sealed) {
  std::string value;
  if (std::optional<OpenError> failed = openValue(ring, ownerTag, flagTag, sealed, value)) {
    return *failed;
  }
  // The checksums go, wiped; the cipher text moves to the front (what is left behind it in the
  // buffer is cipher text too).
  OPENSSL_cleanse(value.data(), 2 * kChecksumBytes);
  value.erase(0, 2 * kChecksumBytes);
  return value;
}

}  // namespace flagvault::vault
