#include "vault/seal/sealed_row.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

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

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// What the seal binds a value to: the format, the key, the row's owner and its flag. Each
// part but the last has a fixed length or ends at a NUL that the tags (hexadecimal) never hold.
std::string associatedData(std::uint32_t keyId, std::string_view ownerTag,
                           std::string_view flagTag) {
  std::string out = "flagvault sealed row 1";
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
  HMAC(EVP_sha256(), ring.indexKey().data(), static_cast<int>(SecretKey::size()),
       bytes(message), message.size(), mac, &size);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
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
  if (row.flagChecksum.size() != kChecksumChars || row.keyChecksum.size() != kChecksumChars) {
    throw std::invalid_argument("a checksum to seal has another length than 40");
  }
  std::string value = row.flagChecksum + row.keyChecksum + row.cipherText;
  ScopeWipe wipe(value);
  const SealKey& key = ring.active();
  const std::string aad = associatedData(key.id, ownerTag, flagTag);
  std::string blob(kNonceBytes + value.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::copy(nonce, nonce + kNonceBytes, out);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // Each call below fails only when memory runs out; a half-sealed value is never stored.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(aad), static_cast<int>(aad.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &length, bytes(value),
                        static_cast<int>(value.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + value.size()) != 1) {
    throw std::bad_alloc();
  }
  return std::string(kPrefix) + std::to_string(key.id) + ':' + base64Encode(blob);
}

std::optional<std::uint32_t> sealedKeyId(std::string_view sealed) {
  if (!sealed.starts_with(kPrefix)) return std::nullopt;
  sealed.remove_prefix(kPrefix.size());
  const std::size_t colon = sealed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parseKeyId(sealed.substr(0, colon));
}

Result<RowContent, OpenError> openRow(const Keyring& ring, std::string_view ownerTag,
                                      std::string_view flagTag, std::string_view sealed) {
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
  std::string value(size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  unsigned char tag[kTagBytes];
  std::copy(in + kNonceBytes + size, in + blob->size(), tag);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->key.data(), in) != 1) {
    throw std::bad_alloc();
  }
  const bool opened =
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(aad), static_cast<int>(aad.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &length,
                        in + kNonceBytes, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(value.data()) + length,
                          &length) == 1;
  ScopeWipe wipe(value);
  if (!opened || value.size() < 2 * kChecksumChars) return OpenError{OpenFailure::kRefused, *id};
  return RowContent{value.substr(0, kChecksumChars), value.substr(kChecksumChars, kChecksumChars),
                    value.substr(2 * kChecksumChars)};
}

}  // namespace flagvault::vault
