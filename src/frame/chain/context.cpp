/*
 * Moves one request through its handler chain and keeps its answer from being sent twice. run and
 * next advance the same index, so what an inner next has run is not run again by the outer loop;
 * abort puts the index far beyond the end of the chain. The sending methods and abandon share one
 * sent flag: once it is set, later sends do nothing or fail.
 */
#include "frame/chain/context.hpp"

#include <mutex>

#include "frame/chain/notices.hpp"

namespace flagvault::frame {

bool bodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

Context::Context(const Request& request, ResponseWriter& writer)
    : request_(request), writer_(writer) {}

void Context::run(const Chain& chain) {
  chain_ = &chain;
  index_ = 0;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    if (index_ < kAborted) ++index_;
  }
}

void Context::next() {
  if (chain_ == nullptr || index_ >= kAborted) return;
  // Steps past the calling element first, or it would run itself again. In a chain of three, next
  // from element 0 runs 1 and 2 and leaves the index at 3, so run's loop ends.
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    if (index_ < kAborted) ++index_;
  }
}

void Context::abort() { index_ = kAborted; }

bool Context::isAborted() const { return index_ >= kAborted; }

void Context::setStatus(int status) {
  if (status <= 0 || status == status_) return;
  if (sent_) {
    debugNotice("[WARNING] Headers were already written. Wanted to override status code " +
                std::to_string(status_) + " with " + std::to_string(status));
    return;
  }
  status_ = status;
}

void Context::setHeader(std::string name, std::string value) {
  responseHeaders_.set(std::move(name), std::move(value));
}

void Context::writeHeaderNow() {
  if (sent_) return;
  sent_ = true;
  // A peer that is gone shows up on the next read; the answer has no body to lose.
  (void)writer_.send(status_, responseHeaders_, {});
}

void Context::abandon() {
  sent_ = true;
  writer_.abandon();
}

Status Context::writeBody(std::string_view body) {
  if (sent_) return Error{"http: answer already sent"};
  // Set before sending, so a failed write is not tried again, here or by writeHeaderNow.
  sent_ = true;
  return writer_.send(status_, responseHeaders_, body);
}

void Context::render(int status, std::string_view contentType, std::string_view body) {
  setStatus(status);
  if (!responseHeaders_.has("Content-Type")) setHeader("Content-Type", std::string(contentType));
  if (!bodyAllowed(status)) {
    writeHeaderNow();
    return;
  }
  if (Status written = writeBody(body); !written) {
    recordError(written.error().text);
    abort();
  }
}

void Context::set(const std::string& key, std::string value) {
  std::unique_lock lock(storeMutex_);
  store_[key] = std::move(value);
}

std::optional<std::string> Context::get(const std::string& key) const {
  std::shared_lock lock(storeMutex_);
  auto it = store_.find(key);
  if (it == store_.end()) return std::nullopt;
  // Returned as a copy, since a reference would outlive the lock.
  return it->second;
}

}  // namespace flagvault::frame
