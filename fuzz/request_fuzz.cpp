// The whole request path from raw bytes: the input is what a client sends on one connection
// (any number of requests, then the end of its input); the server's own connection loop
// answers it through the engine wired as at start-up, against a ledger in a scratch directory.
//
// Invariants, over everything the server writes back:
// - it is a sequence of whole answers, each beginning with "HTTP/1.1 ", a 3-digit status and
//   a space, with a header block of "Name: value" lines ended by an empty line, a Date, and
//   a Content-Length that the body bytes match (HEAD answers carry no body bytes);
// - nothing follows an answer that says "Connection: close", and "100 Continue" is followed by
//   a final answer;
// - no answer is the empty 500 of the panic recovery: nothing in the chain throws;
// - it never crashes, and never hangs (libFuzzer's -timeout reports that).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "frame/chain/engine.hpp"
#include "frame/chain/mode.hpp"
#include "frame/chain/recovery.hpp"
#include "frame/chain/request_logger.hpp"
#include "frame/io/connection.hpp"
#include "fuzz_check.hpp"
#include "runtime/sync/worker_pool.hpp"
#include "vault/api/routes.hpp"
#include "vault/kdf/kdf_queue.hpp"
#include "vault/ledger/file_ledger.hpp"

namespace {

namespace fv = flagvault;
using fv::fuzz::check;

fv::frame::Engine* engine = nullptr;
fv::vault::FileLedger* ledger = nullptr;
std::string scratchDir;

void removeScratchDir() {
  if (scratchDir.empty()) return;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((scratchDir + "/" + std::string(fv::vault::kLedgerPath.substr(2)) + suffix).c_str());
  }
  ::rmdir(scratchDir.c_str());
}

// A scratch directory under TMPDIR, else on tmpfs when there is one: the ledger commits on
// every input. (A crash skips the clean-up; scripts/fuzz points TMPDIR at a directory it
// removes itself.)
std::string makeScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/dev/shm";
  if (::access(base.c_str(), W_OK) != 0) base = "/tmp";
  std::string path = base + "/flagvault-fuzz-XXXXXX";
  check(::mkdtemp(path.data()) != nullptr, "cannot make the scratch directory");
  return path;
}

// Writes `input` to `fd` and then ends it, while reading everything the server answers until
// it closes; both at once, so that neither side can block the other.
std::string exchange(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string answers;
  std::size_t sent = 0;
  bool writing = true;
  auto endInput = [&] {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  };
  if (input.empty()) endInput();
  char buf[65536];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) endInput();
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answers.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  return answers;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks the answers one by one. `headSent`: the input may hold a HEAD request, whose answer
// announces a length but sends no body.
void checkAnswers(std::string_view out, bool headSent) {
  bool closed = false;
  bool continued = false;
  while (!out.empty()) {
    check(!closed, "bytes after an answer with Connection: close");
    check(out.size() >= 13 && out.substr(0, 9) == "HTTP/1.1 ", "answer does not begin with HTTP/1.1");
    for (std::size_t i = 9; i < 12; ++i) check(out[i] >= '0' && out[i] <= '9', "status is not 3 digits");
    check(out[12] == ' ', "no space after the status");
    const int status = (out[9] - '0') * 100 + (out[10] - '0') * 10 + (out[11] - '0');
    std::size_t end = out.find("\r\n\r\n");
    check(end != std::string_view::npos, "answer head does not end");
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);

    std::size_t lineEnd = head.find("\r\n");
    check(head.substr(0, lineEnd).find_first_of("\r\n") == std::string_view::npos, "status line");
    head.remove_prefix(lineEnd + 2);
    std::optional<std::size_t> contentLength;
    bool date = false;
    bool close = false;
    while (!head.empty()) {
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      head.remove_prefix(lineEnd + 2);
      std::size_t colon = line.find(": ");
      check(colon != std::string_view::npos && colon > 0, "header line without a name");
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 2);
      for (char c : name) check(isTokenChar(c), "header name is not a token");
      for (unsigned char c : value) check(c != '\r' && c != '\n' && c != 0, "header value has CR, LF or NUL");
      if (fv::fuzz::equalsIgnoreAsciiCase(name, "Content-Length")) {
        check(!contentLength, "two Content-Length headers");
        check(!value.empty() && value.size() < 12 &&
                  value.find_first_not_of("0123456789") == std::string_view::npos,
              "Content-Length is not a number");
        contentLength = std::stoul(std::string(value));
      }
      if (fv::fuzz::equalsIgnoreAsciiCase(name, "Date")) date = true;
      if (fv::fuzz::equalsIgnoreAsciiCase(name, "Connection") && value == "close") close = true;
    }

    if (status < 200) {
      check(status == 100, "interim answer other than 100 Continue");
      continued = true;
      continue;
    }
    continued = false;
    check(date, "answer without Date");
    if (status != 204 && status != 304) {
      check(contentLength.has_value(), "answer without Content-Length");
      bool bodiless = headSent && (out.empty() || out.substr(0, 9) == "HTTP/1.1 ");
      if (!bodiless) {
        check(out.size() >= *contentLength, "answer body shorter than its Content-Length");
        check(!(status == 500 && *contentLength == 0), "empty 500: something in the chain threw");
        out.remove_prefix(*contentLength);
      }
    }
    closed = close;
  }
  check(!continued, "100 Continue without a final answer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  scratchDir = makeScratchDir();
  check(::chdir(scratchDir.c_str()) == 0, "cannot enter the scratch directory");
  std::atexit(removeScratchDir);
  // Access lines go nowhere; libFuzzer reports on standard error.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(null >= 0 && ::dup2(null, STDOUT_FILENO) == STDOUT_FILENO, "cannot silence standard output");
  ::close(null);

  // Start-up as the service does it, in release mode.
  fv::frame::setMode(fv::frame::Mode::kRelease);
  // Live as long as the process, as the service's own do.
  auto* workers = new fv::runtime::WorkerPool(fv::vault::kFileLedgerWorkers);
  auto* kdf = new fv::vault::KdfQueue({1, fv::vault::KdfChoice::kAuto, 256});
  ledger = new fv::vault::FileLedger(std::string(fv::vault::kLedgerPath), *workers);
  fv::vault::createTable(*ledger);
  engine = new fv::frame::Engine();
  engine->use(fv::frame::requestLogger());
  engine->use(fv::frame::recovery());
  fv::vault::addRoutes(*engine, *kdf, *ledger);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair failed");
  std::string answers;
  std::thread client([&] { answers = exchange(pair[0], input); });
  fv::frame::serveConnection(*engine, pair[1], "192.0.2.10:40000");  // closes pair[1]
  client.join();
  ::close(pair[0]);

  // FLAGVAULT_FUZZ_SHOW=1 prints the answers, for looking into a saved input.
  static const bool show = std::getenv("FLAGVAULT_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "--- answers ---\n%s\n--- end ---\n", answers.c_str());
  checkAnswers(answers, input.find("HEAD") != std::string_view::npos);
  // Every input starts from an empty ledger, so that a stored flag never changes a later run.
  check(ledger->exec("DELETE FROM flags").ok(), "cannot empty the ledger");
  return 0;
}
