/*
 * Chooses the kind of ledger by its URI prefix, and flushes a path's parent directory to disk.
 */
#include "ledger_tool/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/console.hpp"

namespace flagvault::tool {

bool isPostgresUri(std::string_view ledger) {
  return ledger.starts_with("postgresql://") || ledger.starts_with("postgres://");
}

std::unique_ptr<Store> openStore(const std::string& ledger) {
  return isPostgresUri(ledger) ? openPgStore(ledger) : openFileStore(ledger);
}

void syncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "ledger.db" gives ".", "/ledger.db" gives "/", and "a/ledger.db" gives "a".
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved first, because close() may overwrite errno.
    const int failure = errno;
    if (fd >= 0) ::close(fd);
    throw Failure{directory + ": sync: " + systemMessage(failure)};
  }
  ::close(fd);
}

}  // namespace flagvault::tool
