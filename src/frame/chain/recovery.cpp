#include "frame/chain/recovery.hpp"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/console.hpp"
#include "common/waits.hpp"
#include "frame/chain/mode.hpp"

namespace flagvault::frame {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string currentTrace(std::size_t skip) {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip + 1, 128));
}

// "content-type" -> "Content-Type", as header names are shown.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

bool isBrokenPipe(int code) { return code == EPIPE || code == ECONNRESET; }

struct Caught {
  std::string text;
  std::string trace;
  bool brokenConnection = false;
};

Caught describe(std::exception_ptr error) {
  Caught caught;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& e) {
    caught.text = e.what();
    caught.trace = e.trace();
  } catch (const AbortAnswer& e) {
    caught.text = e.what();
    caught.brokenConnection = true;
  } catch (const boost::system::system_error& e) {
    caught.text = e.what();
    caught.brokenConnection = isBrokenPipe(e.code().value());
  } catch (const std::system_error& e) {
    caught.text = e.what();
    caught.brokenConnection = isBrokenPipe(e.code().value());
  } catch (const std::exception& e) {
    caught.text = e.what();
  } catch (...) {
    caught.text = "unknown exception";
  }
  if (caught.trace.empty()) caught.trace = currentTrace(2);
  return caught;
}

void writePanicRecord(std::string_view message) {
  static std::mutex mutex;
  std::string record = "\n\n";
  record.append(kRed).append(logTimestamp()).append(message);
  if (record.back() != '\n') record.push_back('\n');
  std::lock_guard lock(mutex);
  writeFd(STDERR_FILENO, record);
}

}  // namespace

Panic::Panic(const std::string& what) : std::runtime_error(what), trace_(currentTrace(1)) {}

std::string requestDump(const Request& request) {
  std::string dump = request.method + " " + request.target + " HTTP/" +
                     std::to_string(request.version / 10) + "." +
                     std::to_string(request.version % 10) + "\r\n";
  dump += "Host: " + std::string(request.headers.get("Host").value_or("")) + "\r\n";
  std::vector<std::pair<std::string, std::string>> others;
  std::string transferEncoding;
  for (const auto& [name, value] : request.headers.fields()) {
    std::string canonical = canonicalName(name);
    if (canonical == "Host" || canonical == "Trailer") continue;
    if (canonical == "Transfer-Encoding") {
      transferEncoding += (transferEncoding.empty() ? "" : ",") + value;
      continue;
    }
    // Credentials never reach the record.
    others.emplace_back(canonical, canonical == "Authorization" ? "*" : value);
  }
  if (!transferEncoding.empty()) dump += "Transfer-Encoding: " + transferEncoding + "\r\n";
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : others) dump += name + ": " + value + "\r\n";
  dump += "\r\n";
  return dump;
}

Handler recovery() {
  return [](Context& c) {
    // Only what derives from std::exception is a panic: every error this code throws does, and
    // what does not (a coroutine's stack unwound as its loop is torn down) must go on.
    std::exception_ptr error;
    try {
      c.next();
      return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted && c.request().waits != nullptr &&
          c.request().waits->clientLeft()) {
        // Given up under overload because nobody is left to answer: no fault, no record.
        // Nothing is sent; the access line and the metrics show nginx's "client closed
        // request", 499, rather than a 200 that never went out.
        c.setStatus(kClientClosedRequest);
        c.recordError(Waits::kGivenUp);
        c.abandon();
        c.abort();
        return;
      }
      error = std::current_exception();
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    // Answered outside the catch block: writing may suspend the request, and a coroutine
    // should not switch stacks while an exception is being handled.
    Caught caught = describe(error);
    std::string message;
    if (caught.brokenConnection) {
      message = caught.text + "\n" + requestDump(c.request()) + std::string(kReset);
    } else {
      // The time stamp in the access line's form.
      message = "[Recovery] " + localTime("%Y/%m/%d - %H:%M:%S") + " panic recovered:\n";
      if (isDebug()) message += requestDump(c.request()) + "\n";
      message += caught.text + "\n" + caught.trace + std::string(kReset);
    }
    writePanicRecord(message);
    if (caught.brokenConnection) {
      c.recordError(caught.text);
      c.abandon();
    } else {
      c.setStatus(500);
      c.writeHeaderNow();
    }
    c.abort();
  };
}

}  // namespace flagvault::frame
