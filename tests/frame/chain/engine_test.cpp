#include "frame/chain/engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/chain/context.hpp"
#include "frame/chain/mode.hpp"
#include "frame/http/url.hpp"

namespace flagvault::frame {
namespace {

using Trace = std::vector<std::string>;

// Keeps debug notices off the test output, and leaves the mode as it found it.
class QuietMode {
 public:
  QuietMode() : saved_(mode()) { setMode(Mode::kTest); }
  ~QuietMode() { setMode(saved_); }
  QuietMode(const QuietMode&) = delete;
  QuietMode& operator=(const QuietMode&) = delete;

 private:
  Mode saved_;
};

struct Sent {
  int status;
  Headers headers;
  std::string body;
};

// Records every answer, and notes it in the shared trace so its place among the chain
// elements shows.
class RecordingWriter : public ResponseWriter {
 public:
  explicit RecordingWriter(Trace& trace) : trace_(trace) {}

  Status send(int status, const Headers& headers, std::string_view body) override {
    sends.push_back({status, headers, std::string(body)});
    trace_.push_back("send " + std::to_string(status));
    if (failWith) return Error{*failWith};
    return Status::success();
  }

  std::vector<Sent> sends;
  std::optional<std::string> failWith;  // the peer is gone: every send fails with this

 private:
  Trace& trace_;
};

Request makeRequest(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  std::optional<Target> t = parseTarget(target);
  EXPECT_TRUE(t.has_value()) << target;
  if (t) {
    r.path = t->path;
    r.rawQuery = t->rawQuery;
  }
  return r;
}

// The engine as start-up builds it: three global elements, then the three routes, with
// stand-ins that record what ran. The first element wraps the rest like the request logger.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    engine_.use([this](Context& c) {
      trace_.push_back("logger");
      c.next();
      trace_.push_back("logger done");
      loggedErrors_ = c.errors();
    });
    engine_.use([this](Context&) { trace_.push_back("recovery"); });
    engine_.use([this](Context& c) {
      trace_.push_back("auth");
      if (authHook_) authHook_(c);
    });
    engine_.addRoute("GET", "/", handler("rootHandler"), "rootHandler");
    engine_.addRoute("POST", "/MakeFlag", handler("makeFlagHandler"), "makeFlagHandler");
    engine_.addRoute("GET", "/GetFlags", handler("getFlagsHandler"), "getFlagsHandler");
  }

  Handler handler(std::string name) {
    return [this, name](Context& c) {
      trace_.push_back(name);
      if (handlerHook_) handlerHook_(c);
    };
  }

  void handle(const Request& request) {
    trace_.clear();
    writer_.sends.clear();
    engine_.handle(request, writer_);
  }
  void handle(std::string method, std::string_view target) {
    handle(makeRequest(std::move(method), target));
  }

  // The credential middleware's refusal.
  static void refuse(Context& c) {
    c.setStatus(401);
    c.setHeader("WWW-Authenticate", "Basic realm=\"x\"");
    c.writeHeaderNow();
    c.abort();
  }

  QuietMode quiet_;
  Trace trace_;
  std::vector<std::string> loggedErrors_;
  std::function<void(Context&)> authHook_;
  std::function<void(Context&)> handlerHook_;
  Engine engine_;
  RecordingWriter writer_{trace_};
};

TEST_F(EngineTest, RouteChainRunsGlobalsThenHandlerAndAnswersAfterIt) {
  struct Case {
    const char* method;
    const char* target;
    const char* handlerName;
  };
  const Case cases[] = {
      {"GET", "/", "rootHandler"},
      {"POST", "/MakeFlag", "makeFlagHandler"},
      {"GET", "/GetFlags", "getFlagsHandler"},
      {"GET", "/GetFlags?a=1", "getFlagsHandler"},
      {"GET", "/Get%46lags", "getFlagsHandler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    handle(c.method, c.target);
    // Nothing set: 200 with an empty body, sent once when the whole chain has returned.
    EXPECT_EQ(trace_, (Trace{"logger", "recovery", "auth", c.handlerName, "logger done",
                             "send 200"}));
    ASSERT_EQ(writer_.sends.size(), 1u);
    EXPECT_EQ(writer_.sends[0].status, 200);
    EXPECT_EQ(writer_.sends[0].body, "");
    EXPECT_TRUE(writer_.sends[0].headers.fields().empty());
  }
}

TEST_F(EngineTest, HandlerAnswerIsSentOnceWithItsStatusHeadersAndBody) {
  handlerHook_ = [](Context& c) {
    c.setHeader("X-Test", "1");
    c.render(201, "application/json; charset=utf-8", "{}");
  };
  handle("POST", "/MakeFlag");
  EXPECT_EQ(trace_,
            (Trace{"logger", "recovery", "auth", "makeFlagHandler", "send 201", "logger done"}));
  ASSERT_EQ(writer_.sends.size(), 1u);
  EXPECT_EQ(writer_.sends[0].status, 201);
  EXPECT_EQ(writer_.sends[0].body, "{}");
  EXPECT_EQ(writer_.sends[0].headers.get("X-Test"), "1");
  EXPECT_EQ(writer_.sends[0].headers.get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(EngineTest, RequestWithoutRouteGetsNotFoundAfterTheGlobals) {
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"GET", "/nope"},
      {"GET", "/getflags"},
      {"GET", "/GETFLAGS"},
      {"GET", "//GetFlags"},
      {"GET", "/./GetFlags"},
      {"GET", "/x/../GetFlags"},
      {"GET", "/GetFlags/x"},
      {"GET", "/GetFlags//"},
      {"GET", "/MakeFlag"},
      {"GET", "/MakeFlag/"},   // the slash-less path has a route, but not for GET
      {"POST", "/GetFlags/"},  // likewise for POST
      {"POST", "/GetFlags"},
      {"POST", "/"},
      {"PUT", "/GetFlags"},
      {"HEAD", "/"},
      {"HEAD", "/GetFlags/"},
      {"DELETE", "/"},
      {"OPTIONS", "/"},
      {"get", "/GetFlags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    handle(c.method, c.target);
    // The body goes out after the chain, so after the access line.
    EXPECT_EQ(trace_, (Trace{"logger", "recovery", "auth", "logger done", "send 404"}));
    ASSERT_EQ(writer_.sends.size(), 1u);
    const Sent& s = writer_.sends[0];
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "404 page not found");
    EXPECT_EQ(s.headers.all("Content-Type"), (std::vector<std::string_view>{"text/plain"}));
    EXPECT_FALSE(s.headers.has("Allow"));
    EXPECT_FALSE(s.headers.has("Location"));
  }
}

TEST_F(EngineTest, NotFoundChainSeesStatus404AndItsContentTypeReplacesAnEarlierOne) {
  std::optional<int> seen;
  authHook_ = [&](Context& c) {
    seen = c.status();
    c.setHeader("Content-Type", "application/json; charset=utf-8");
  };
  handle("GET", "/nope");
  EXPECT_EQ(seen, 404);
  ASSERT_EQ(writer_.sends.size(), 1u);
  EXPECT_EQ(writer_.sends[0].headers.all("Content-Type"),
            (std::vector<std::string_view>{"text/plain"}));
  EXPECT_EQ(writer_.sends[0].body, "404 page not found");
}

TEST_F(EngineTest, GlobalElementThatAnswersEndsTheRequest) {
  authHook_ = refuse;
  const char* targets[] = {"/", "/GetFlags", "/nope", "/MakeFlag"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    handle("GET", target);
    // No handler, no second answer, no 404 body; the running elements finish.
    EXPECT_EQ(trace_, (Trace{"logger", "recovery", "auth", "send 401", "logger done"}));
    ASSERT_EQ(writer_.sends.size(), 1u);
    EXPECT_EQ(writer_.sends[0].status, 401);
    EXPECT_EQ(writer_.sends[0].body, "");
    EXPECT_EQ(writer_.sends[0].headers.get("WWW-Authenticate"), "Basic realm=\"x\"");
    EXPECT_FALSE(writer_.sends[0].headers.has("Content-Type"));
  }
}

TEST_F(EngineTest, StatusSetWithoutSendingIsAnsweredWithAnEmptyBody) {
  authHook_ = [](Context& c) { c.setStatus(418); };
  for (const char* target : {"/nope", "/GetFlags"}) {
    SCOPED_TRACE(target);
    handle("GET", target);
    ASSERT_EQ(writer_.sends.size(), 1u);
    EXPECT_EQ(writer_.sends[0].status, 418);
    EXPECT_EQ(writer_.sends[0].body, "");
    EXPECT_EQ(trace_.back(), "send 418");
  }
}

TEST_F(EngineTest, NearMissIsRedirectedWithoutRunningAChain) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> prefix;
    int status;
    const char* location;
    const char* contentType;  // nullptr: none
    const char* body;
  };
  const Case cases[] = {
      {"GET", "GET", "/GetFlags/", std::nullopt, 301, "/GetFlags", "text/html; charset=utf-8",
       "<a href=\"/GetFlags\">Moved Permanently</a>.\n\n"},
      {"GET with query", "GET", "/GetFlags/?a=1", std::nullopt, 301, "/GetFlags?a=1",
       "text/html; charset=utf-8", "<a href=\"/GetFlags?a=1\">Moved Permanently</a>.\n\n"},
      {"escaped path", "GET", "/Get%46lags/", std::nullopt, 301, "/GetFlags",
       "text/html; charset=utf-8", "<a href=\"/GetFlags\">Moved Permanently</a>.\n\n"},
      {"POST", "POST", "/MakeFlag/", std::nullopt, 307, "/MakeFlag", nullptr, ""},
      {"forwarded prefix", "GET", "/GetFlags/", "/vault", 301, "/vault/GetFlags",
       "text/html; charset=utf-8", nullptr},
      {"forwarded prefix with a dot", "GET", "/GetFlags/", "/a.b", 301, "/ab/GetFlags",
       "text/html; charset=utf-8", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = makeRequest(c.method, c.target);
    if (c.prefix) request.headers.add("x-forwarded-prefix", *c.prefix);
    authHook_ = refuse;  // the redirect asks for no credentials
    handle(request);
    EXPECT_EQ(trace_, (Trace{"send " + std::to_string(c.status)}));
    ASSERT_EQ(writer_.sends.size(), 1u);
    const Sent& s = writer_.sends[0];
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.headers.all("Location"), (std::vector<std::string_view>{c.location}));
    if (c.contentType) {
      EXPECT_EQ(s.headers.get("Content-Type"), c.contentType);
    } else {
      EXPECT_FALSE(s.headers.has("Content-Type"));
    }
    if (c.body) {
      EXPECT_EQ(s.body, c.body);
    }
  }
}

TEST_F(EngineTest, FailedBodyWriteIsRecordedAndNothingMoreIsSent) {
  writer_.failWith = "write tcp: broken pipe";
  handlerHook_ = [](Context& c) { c.render(200, "text/plain; charset=utf-8", "200 OK"); };
  handle("GET", "/");
  EXPECT_EQ(trace_, (Trace{"logger", "recovery", "auth", "rootHandler", "send 200",
                           "logger done"}));
  EXPECT_EQ(writer_.sends.size(), 1u);
  EXPECT_EQ(loggedErrors_, (std::vector<std::string>{"write tcp: broken pipe"}));
}

TEST_F(EngineTest, EachRequestStartsWithAnEmptyStore) {
  std::vector<std::optional<std::string>> seen;
  authHook_ = [](Context& c) { c.set("encKey", "secret"); };
  handlerHook_ = [&](Context& c) {
    seen.push_back(c.get("encKey"));
    seen.push_back(c.get("left"));
    c.set("left", "over");
  };
  handle("GET", "/GetFlags");
  handle("GET", "/GetFlags");
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"secret", std::nullopt, "secret",
                                                             std::nullopt}));
}

// The request context on its own, with chains made for each case.
class ContextTest : public ::testing::Test {
 protected:
  QuietMode quiet_;
  Trace trace_;
  Request request_ = makeRequest("GET", "/");
  RecordingWriter writer_{trace_};
  Context c_{request_, writer_};
};

TEST_F(ContextTest, StartsAt200WithNothingSentAndNothingRecorded) {
  EXPECT_EQ(c_.status(), 200);
  EXPECT_FALSE(c_.sent());
  EXPECT_FALSE(c_.isAborted());
  EXPECT_TRUE(c_.errors().empty());
  EXPECT_TRUE(c_.responseHeaders().fields().empty());
  EXPECT_EQ(c_.get("encKey"), std::nullopt);
}

TEST(ContextRenderTest, SendsABodyOnlyWhereTheStatusAllowsOne) {
  struct Case {
    int status;
    bool body;
  };
  const Case cases[] = {{100, false}, {101, false}, {199, false}, {204, false},
                        {304, false}, {200, true},  {201, true},  {205, true},
                        {400, true},  {404, true},  {500, true}};
  QuietMode quiet;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    Trace trace;
    Request request = makeRequest("GET", "/");
    RecordingWriter writer(trace);
    Context c(request, writer);
    c.render(k.status, "text/plain; charset=utf-8", "hello");
    ASSERT_EQ(writer.sends.size(), 1u);
    EXPECT_EQ(writer.sends[0].status, k.status);
    EXPECT_EQ(writer.sends[0].body, k.body ? "hello" : "");
    EXPECT_TRUE(c.sent());
    EXPECT_EQ(c.status(), k.status);
    if (k.body) {
      EXPECT_EQ(writer.sends[0].headers.all("Content-Type"),
                (std::vector<std::string_view>{"text/plain; charset=utf-8"}));
    }
  }
}

TEST_F(ContextTest, RenderKeepsAContentTypeAlreadySet) {
  c_.setHeader("content-type", "application/json; charset=utf-8");
  c_.render(200, "text/plain; charset=utf-8", "{}");
  ASSERT_EQ(writer_.sends.size(), 1u);
  EXPECT_EQ(writer_.sends[0].headers.all("Content-Type"),
            (std::vector<std::string_view>{"application/json; charset=utf-8"}));
}

TEST_F(ContextTest, SetHeaderReplacesEveryEarlierValue) {
  c_.responseHeaders().add("X-A", "1");
  c_.responseHeaders().add("x-a", "2");
  c_.setHeader("X-A", "3");
  c_.writeHeaderNow();
  ASSERT_EQ(writer_.sends.size(), 1u);
  EXPECT_EQ(writer_.sends[0].headers.all("X-A"), (std::vector<std::string_view>{"3"}));
}

TEST_F(ContextTest, StatusIsFixedOnceSent) {
  c_.setStatus(401);
  c_.writeHeaderNow();
  c_.setStatus(500);
  EXPECT_EQ(c_.status(), 401);
  c_.writeHeaderNow();
  c_.render(500, "text/plain; charset=utf-8", "late");
  EXPECT_EQ(c_.status(), 401);
  ASSERT_EQ(writer_.sends.size(), 1u);
  EXPECT_EQ(writer_.sends[0].status, 401);
  EXPECT_EQ(writer_.sends[0].body, "");
}

TEST_F(ContextTest, FailedBodyWriteIsRecordedAndStopsTheChain) {
  writer_.failWith = "write tcp: connection reset by peer";
  Chain chain = {
      [this](Context& c) {
        trace_.push_back("a");
        c.next();
        trace_.push_back("a done");
      },
      [this](Context& c) {
        trace_.push_back("b");
        c.render(200, "text/plain; charset=utf-8", "body");
        trace_.push_back("b done");
      },
      [this](Context&) { trace_.push_back("c"); },
  };
  c_.run(chain);
  EXPECT_EQ(trace_, (Trace{"a", "b", "send 200", "b done", "a done"}));
  EXPECT_EQ(c_.errors(), (std::vector<std::string>{"write tcp: connection reset by peer"}));
  EXPECT_TRUE(c_.isAborted());
  EXPECT_TRUE(c_.sent());
}

TEST_F(ContextTest, RecordedErrorsKeepTheirOrder) {
  c_.recordError("first");
  c_.recordError("second");
  EXPECT_EQ(c_.errors(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ContextTest, StoreKeepsTheLastValuePerKey) {
  c_.set("encKey", "one");
  c_.set("other", "");
  c_.set("encKey", "two");
  EXPECT_EQ(c_.get("encKey"), "two");
  EXPECT_EQ(c_.get("other"), "");
  EXPECT_EQ(c_.get("enckey"), std::nullopt);
  EXPECT_EQ(c_.get("missing"), std::nullopt);
}

TEST_F(ContextTest, NextRunsTheLaterElementsOnceAndReturns) {
  Chain chain = {
      [this](Context& c) {
        trace_.push_back("a");
        c.next();
        trace_.push_back("a after next");
        c.next();  // nothing is left to run
        trace_.push_back("a done");
      },
      [this](Context& c) {
        trace_.push_back("b");
        c.next();
        trace_.push_back("b done");
      },
      [this](Context&) { trace_.push_back("c"); },
      [this](Context&) { trace_.push_back("d"); },
  };
  c_.run(chain);
  EXPECT_EQ(trace_, (Trace{"a", "b", "c", "d", "b done", "a after next", "a done"}));
  EXPECT_FALSE(c_.isAborted());
}

TEST_F(ContextTest, AbortStopsLaterElementsButRunningOnesFinish) {
  struct Case {
    const char* name;
    std::size_t aborter;  // index of the element that aborts
    Trace trace;
  };
  const Case cases[] = {
      {"first element", 0, {"a", "a aborted", "a done"}},
      {"nested element", 1, {"a", "b", "b aborted", "b done", "a done"}},
      {"last element", 3, {"a", "b", "c", "d", "d aborted", "d done", "b done", "a done"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Trace trace;
    Request request = makeRequest("GET", "/");
    RecordingWriter writer(trace);
    Context c(request, writer);
    auto element = [&](std::string name, std::size_t index, bool callsNext) {
      return [&trace, &k, name, index, callsNext](Context& ctx) {
        trace.push_back(name);
        if (index == k.aborter) {
          ctx.abort();
          trace.push_back(name + " aborted");
          ctx.next();  // after an abort nothing more runs
        } else if (callsNext) {
          ctx.next();
        } else {
          return;
        }
        trace.push_back(name + " done");
      };
    };
    Chain chain = {element("a", 0, true), element("b", 1, true), element("c", 2, false),
                   element("d", 3, false)};
    c.run(chain);
    EXPECT_EQ(trace, k.trace);
    EXPECT_TRUE(c.isAborted());
    EXPECT_TRUE(writer.sends.empty());
  }
}

}  // namespace
}  // namespace flagvault::frame
