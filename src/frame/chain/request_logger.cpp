/*
 * Times the rest of the chain around the call to next, then reads the status and errors it left on
 * the context and writes them with the request's details as one access line. An exception that
 * escaped next would skip the line.
 */
#include "frame/chain/request_logger.hpp"

#include <chrono>
#include <ctime>

#include "frame/chain/access_line.hpp"
#include "frame/chain/notices.hpp"

namespace flagvault::frame {

Handler requestLogger() {
  const bool colors = accessColorsWanted();
  return [colors](Context& c) {
    // A steady clock keeps the latency right when the wall clock is set during the request.
    const auto start = std::chrono::steady_clock::now();
    const Request& request = c.request();
    c.next();

    AccessRecord record;
    record.latency = std::chrono::steady_clock::now() - start;
    // Local time changes (offsets included) only at whole seconds.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::tm cachedLocal{};
    std::time_t now = std::time(nullptr);
    // The cache is per thread, so it needs no lock, and -1 makes a thread's first request fill it.
    if (now != cachedSecond) {
      localtime_r(&now, &cachedLocal);
      cachedSecond = now;
    }
    record.localTime = cachedLocal;
    record.status = c.status();
    record.clientAddress = clientAddress(request.remoteAddress, request.headers);
    record.method = request.method;
    record.path = request.path;
    if (!request.rawQuery.empty()) record.path += "?" + request.rawQuery;
    record.errors = c.errors();
    record.colors = colors;
    writeStdout(formatAccessLine(record));
  };
}

}  // namespace flagvault::frame
