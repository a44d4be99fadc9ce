#include "vault/api/endpoints.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "vault/api/auth.hpp"
#include "vault/codec/checksum.hpp"
#include "vault/codec/cipher.hpp"
#include "vault/codec/json.hpp"

namespace flagvault::vault {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

void renderJson(frame::Context& c, int status, const std::map<std::string, std::string>& doc) {
  c.render(status, kJson, jsonObject(doc));
}

void renderError(frame::Context& c, int status, const Error& error) {
  renderJson(c, status, {{"error", error.text}});
}

void renderError(frame::Context& c, const LedgerError& error) {
  renderJson(c, 500, {{"error", clientText(error)}});
}

// The middleware always stores the key before a handler runs; a chain without it is a wiring
// fault, left to the panic recovery (500, empty body).
std::string encKey(const frame::Context& c) {
  std::optional<std::string> key = c.get(kEncKey);
  if (!key) throw std::logic_error("request context holds no encryption key text");
  return std::move(*key);
}

}  // namespace

void makeFlagHandler(frame::Context& c, Ledger& db) {
  Result<Flag> flag = c.request().body ? readFlag(*c.request().body)
                                       : Result<Flag>(Error{"invalid request"});
  if (!flag) return renderError(c, 400, flag.error());
  const std::string key = encKey(c);
  const std::string& text = flag.value().flag;
  std::string cipherText = encrypt(key, text);
  LedgerStatus stored =
      db.insertFlag(*c.request().waits, checksum(text), checksum(key), cipherText);
  if (!stored) return renderError(c, stored.error());
  renderJson(c, 200, {{"flag", std::move(cipherText)}});
}

void getFlagsHandler(frame::Context& c, Ledger& db) {
  const std::string key = encKey(c);
  LedgerResult<Cursor> selected = db.selectFlags(*c.request().waits, checksum(key));
  if (!selected) return renderError(c, selected.error());
  Cursor& cursor = selected.value();
  std::string answer;
  {
    PackedTexts flags;
    while (cursor.next()) {
      const LedgerResult<std::string>& cipherText = cursor.flagEnc();
      if (!cipherText) {
        const LedgerError error = cipherText.error();  // the row goes with the cursor
        // Inserts wait while a cursor is open; the answer may wait on the client.
        cursor.close();
        return renderError(c, error);
      }
      flags.push_back(decrypt(key, cipherText.value()));
    }
    // A fetch that failed ends the cursor like its last row; answering 200 with what came
    // before would report a failure as success.
    if (cursor.err()) return renderError(c, *cursor.err());
    answer = jsonNumberedObject("flag_", flags);
  }  // while the answer is written, only the answer is held
  c.render(200, kJson, answer);
}

void rootHandler(frame::Context& c) { c.render(200, "text/plain; charset=utf-8", "200 OK"); }

}  // namespace flagvault::vault
