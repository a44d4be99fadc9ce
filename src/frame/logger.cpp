/*
 * Times each request around the rest of the chain and writes one access line to standard output
 * afterwards.
 */
#include "frame/logger.hpp"

#include <chrono>
#include <ctime>

#include "frame/access_log.hpp"
#include "frame/notices.hpp"

namespace flagvault::frame {

Handler requestLogger() {
  const bool colors = accessColorsWanted();
  return [colors](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    const Request& request = c.request();
    // Status and errors are read only after this returns; if it throws, no line is written.
    c.next();

    AccessRecord record;
    record.latency = std::chrono::steady_clock::now() - start;
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &record.localTime);
    record.status = c.status();
    record.clientAddress = clientAddress(request.remoteAddress, request.headers);
    record.method = request.method;
    record.path = request.path;
    // Path "/a" with query "x=1" is logged as "/a?x=1".
    if (!request.rawQuery.empty()) record.path += "?" + request.rawQuery;
    record.errors = c.errors();
    record.colors = colors;
    writeStdout(formatAccessLine(record));
  };
}

}  // namespace flagvault::frame
