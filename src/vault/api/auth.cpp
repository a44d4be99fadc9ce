#include "vault/api/auth.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "vault/codec/credentials.hpp"
#include "vault/codec/json.hpp"
#include "vault/kdf/kdf_queue.hpp"

namespace flagvault::vault {
namespace {

constexpr const char* kChallenge = "Basic realm=\"restricted\", charset=\"UTF-8\"";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kBusy = "the service is overloaded; try again in a second";

// Wipes the decoded credentials once the key text is derived; they are never kept.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::string_view peerHost(std::string_view remoteAddress) {
  if (remoteAddress.starts_with('[')) {
    const std::size_t close = remoteAddress.find(']');
    if (close != std::string_view::npos) return remoteAddress.substr(1, close - 1);
    return remoteAddress;
  }
  return remoteAddress.substr(0, remoteAddress.rfind(':'));
}

frame::Handler authMiddleware(KdfQueue& kdf) {
  return [&kdf](frame::Context& c) {
    std::optional<std::string> credentials;
    if (auto header = c.request().headers.get("Authorization")) {
      credentials = readBasicCredentials(*header);
    }
    if (!credentials) {
      c.setHeader("Www-Authenticate", kChallenge);
      c.setStatus(401);
      c.writeHeaderNow();
      c.abort();
      return;
    }
    Wiped wiped{std::move(*credentials)};
    // The connection's own address, never a forwarding header: a client could forge those to
    // line up under someone else's address.
    const std::string_view peer = peerHost(c.request().remoteAddress);
    std::optional<std::string> key = kdf.derive(*c.request().waits, peer, wiped.text);
    if (!key) {
      // Waited past the queue target: answered before any work, so that a proxy may send the
      // request to another instance (even a MakeFlag: nothing of it was applied here).
      c.setHeader("Retry-After", "1");
      c.render(503, kJson, jsonObject({{"error", kBusy}}));
      c.abort();
      return;
    }
    c.set(kEncKey, std::move(*key));
    c.next();
  };
}

}  // namespace flagvault::vault
