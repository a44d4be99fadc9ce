#pragma once
// The flag cipher: repeating-key XOR over the octets of the encryption key text, carried as
// standard Base64. Pure and thread-safe. `key` must not be empty.

#include <string>
#include <string_view>

namespace flagvault::vault {

// Base64 of flag[i] XOR key[i mod key.size()]. Never fails; the empty flag gives "".
std::string encrypt(std::string_view key, std::string_view flag);

// Decodes `cipherText` leniently (see base64DecodeLenient) and XORs it with the key. Reports
// no error: a malformed text deciphers to the part before its fault. The result may be any
// octets, valid UTF-8 or not.
std::string decrypt(std::string_view key, std::string_view cipherText);

}  // namespace flagvault::vault
