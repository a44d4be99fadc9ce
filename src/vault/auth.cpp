#include "vault/auth.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <string>

#include "frame/polling.hpp"
#include "vault/credentials.hpp"
#include "vault/kdf_batch.hpp"

namespace flagvault::vault {
namespace {

constexpr const char* kChallenge = "Basic realm=\"restricted\", charset=\"UTF-8\"";

// Wipes the decoded credentials once the key text is derived; they are never kept.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

frame::Handler authMiddleware() {
  return [](frame::Context& c) {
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
    frame::handOffPollingIfAlone();  // the derivation takes a core for about 0.4 ms
    c.set(kEncKey, deriveKeyTextBatched(wiped.text));
    c.next();
  };
}

}  // namespace flagvault::vault
