#include "frame/chain/recovery.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <system_error>

#include "frame/chain/engine.hpp"
#include "frame/chain/mode.hpp"

namespace flagvault::frame {
namespace {

struct Sent {
  int status;
  std::string body;
};

class RecordingWriter : public ResponseWriter {
 public:
  Status send(int status, const Headers&, std::string_view body) override {
    sent.push_back({status, std::string(body)});
    return Status::success();
  }
  void abandon() override { abandoned = true; }
  std::vector<Sent> sent;
  bool abandoned = false;
};

struct ModeGuard {
  explicit ModeGuard(Mode m) : previous(mode()) { setMode(m); }
  ~ModeGuard() { setMode(previous); }
  Mode previous;
};

Request requestFor(std::string path) {
  Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  r.headers.add("Host", "vault.test");
  r.headers.add("authorization", "Basic c2VjcmV0OnBhc3N3b3Jk");
  r.headers.add("X-Zeta", "last");
  r.headers.add("Accept", "*/*");
  return r;
}

struct Outcome {
  std::vector<Sent> sent;
  bool abandoned;
  std::vector<std::string> errors;
  std::string stderrText;
};

// Runs one request through recovery -> `element` -> a handler that must not run.
Outcome run(Mode m, Handler element) {
  ModeGuard guard(m);
  testing::internal::CaptureStdout();  // the engine's debug notices
  Engine engine;
  std::vector<std::string> errors;
  engine.use([&](Context& c) {
    c.next();
    errors = c.errors();
  });
  engine.use(recovery());
  engine.use(std::move(element));
  engine.addRoute("GET", "/boom", [](Context&) { FAIL() << "chain went on after a panic"; },
                  "boom");
  RecordingWriter writer;
  testing::internal::CaptureStderr();
  engine.handle(requestFor("/boom"), writer);
  testing::internal::GetCapturedStdout();
  return {writer.sent, writer.abandoned, errors, testing::internal::GetCapturedStderr()};
}

const std::regex kRecordStart("^\n\n\x1b\\[31m[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");

TEST(RecoveryTest, OrdinaryPanicIsAnswered500WithARecord) {
  struct Case {
    const char* name;
    Mode mode;
    bool dump;
  };
  const Case cases[] = {{"debug", Mode::kDebug, true}, {"release", Mode::kRelease, false},
                        {"test", Mode::kTest, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(c.mode, [](Context&) { throw Panic("handler broke"); });
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(out.sent[0].status, 500);
    EXPECT_EQ(out.sent[0].body, "");
    EXPECT_FALSE(out.abandoned);
    EXPECT_TRUE(out.errors.empty());
    const std::string& rec = out.stderrText;
    EXPECT_TRUE(std::regex_search(rec, kRecordStart)) << rec;
    EXPECT_NE(rec.find("[Recovery] "), std::string::npos);
    EXPECT_NE(rec.find(" panic recovered:\n"), std::string::npos);
    EXPECT_NE(rec.find("\nhandler broke\n"), std::string::npos);
    EXPECT_EQ(rec.substr(rec.size() - 5), "\x1b[0m\n");
    EXPECT_EQ(rec.find("c2VjcmV0OnBhc3N3b3Jk"), std::string::npos);
    EXPECT_EQ(rec.find("GET /boom HTTP/1.1\r\n") != std::string::npos, c.dump);
  }
}

TEST(RecoveryTest, RequestDumpSortsHeadersAndMasksCredentials) {
  EXPECT_EQ(requestDump(requestFor("/boom")),
            "GET /boom HTTP/1.1\r\nHost: vault.test\r\nAccept: */*\r\nAuthorization: *\r\n"
            "X-Zeta: last\r\n\r\n");
}

TEST(RecoveryTest, StackTraceStartsWhereThePanicWasMade) {
  Outcome out = run(Mode::kRelease, [](Context&) { throw Panic("traced"); });
  // One entry per frame, the numbering Boost.Stacktrace gives.
  EXPECT_NE(out.stderrText.find(" 0# "), std::string::npos) << out.stderrText;
}

TEST(RecoveryTest, BrokenConnectionRecordsTheErrorAndSendsNothing) {
  struct Case {
    const char* name;
    Handler element;
  };
  const Case cases[] = {
      {"EPIPE", [](Context&) { throw std::system_error(EPIPE, std::generic_category(), "write"); }},
      {"ECONNRESET",
       [](Context&) { throw std::system_error(ECONNRESET, std::generic_category(), "read"); }},
      {"abort", [](Context&) { throw AbortAnswer(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(Mode::kDebug, c.element);
    EXPECT_TRUE(out.sent.empty());
    EXPECT_TRUE(out.abandoned);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_NE(out.stderrText.find(out.errors[0] + "\nGET /boom HTTP/1.1\r\n"), std::string::npos)
        << out.stderrText;
    EXPECT_EQ(out.stderrText.find("[Recovery]"), std::string::npos);
    EXPECT_NE(out.stderrText.find("Authorization: *\r\n"), std::string::npos);
  }
}

TEST(RecoveryTest, PanicAfterTheStatusLineKeepsWhatWasSent) {
  Outcome out = run(Mode::kRelease, [](Context& c) {
    c.setStatus(202);
    c.writeHeaderNow();
    throw std::runtime_error("late");
  });
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].status, 202);
}

}  // namespace
}  // namespace flagvault::frame
