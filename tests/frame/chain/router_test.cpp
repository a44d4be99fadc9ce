#include "frame/chain/router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flagvault::frame {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    add("GET", "/", "rootHandler");
    add("POST", "/MakeFlag", "makeFlagHandler");
    add("GET", "/GetFlags", "getFlagsHandler");
  }

  void add(std::string method, std::string path, std::string handlerName) {
    router_.add(Route{std::move(method), std::move(path), std::move(handlerName), Chain(2)});
  }

  Router router_;
};

TEST_F(RouterTest, FindsByExactMethodAndCaseSensitivePath) {
  struct Case {
    const char* method;
    const char* path;
    const char* handlerName;  // nullptr: no route
  };
  const Case cases[] = {
      {"GET", "/", "rootHandler"},
      {"POST", "/MakeFlag", "makeFlagHandler"},
      {"GET", "/GetFlags", "getFlagsHandler"},
      {"GET", "/MakeFlag", nullptr},
      {"POST", "/GetFlags", nullptr},
      {"POST", "/", nullptr},
      {"PUT", "/GetFlags", nullptr},
      {"HEAD", "/", nullptr},
      {"OPTIONS", "/", nullptr},
      {"get", "/GetFlags", nullptr},
      {"Get", "/GetFlags", nullptr},
      {"GET", "/getflags", nullptr},
      {"GET", "/GETFLAGS", nullptr},
      {"GET", "/GetFlags/", nullptr},
      {"GET", "//GetFlags", nullptr},
      {"GET", "/./GetFlags", nullptr},
      {"GET", "/x/../GetFlags", nullptr},
      {"GET", "/GetFlags?a=1", nullptr},
      {"GET", "/GetFlag", nullptr},
      {"GET", "/GetFlagss", nullptr},
      {"GET", "", nullptr},
      {"", "/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Route* route = router_.find(c.method, c.path);
    if (c.handlerName == nullptr) {
      EXPECT_EQ(route, nullptr);
      continue;
    }
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->method, c.method);
    EXPECT_EQ(route->path, c.path);
    EXPECT_EQ(route->handlerName, c.handlerName);
    EXPECT_EQ(route->chain.size(), 2u);
  }
}

TEST_F(RouterTest, KnowsWhichMethodsHaveRoutes) {
  EXPECT_TRUE(router_.hasMethod("GET"));
  EXPECT_TRUE(router_.hasMethod("POST"));
  for (const char* method : {"HEAD", "OPTIONS", "PUT", "DELETE", "get", "post", ""}) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(router_.hasMethod(method));
  }
}

TEST_F(RouterTest, FindsTrailingSlashMatchesOfTheSameMethodOnly) {
  add("GET", "/dir/", "dirHandler");
  struct Case {
    const char* method;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"GET", "/GetFlags/", true},
      {"POST", "/MakeFlag/", true},
      {"GET", "/dir", true},  // the route has the slash
      {"POST", "/GetFlags/", false},
      {"GET", "/MakeFlag/", false},
      {"HEAD", "/GetFlags/", false},
      {"get", "/GetFlags/", false},
      {"GET", "/", false},
      {"POST", "/", false},
      {"GET", "", false},
      {"GET", "/getflags/", false},
      {"GET", "//GetFlags", false},
      {"GET", "//GetFlags/", false},
      {"GET", "/GetFlags//", false},
      {"GET", "/GetFlags/.", false},
      {"GET", "/GetFlags", false},  // an exact route is no near miss
      {"GET", "/dir//", true},   // one trailing slash removed gives "/dir/"
      {"GET", "/nope/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(router_.hasTrailingSlashMatch(c.method, c.path), c.match);
  }
}

// The root has no trailing slash to lose, even beside a route that differs from it by one.
TEST(RouterRootTest, RootIsNeverANearMiss) {
  Router router;
  router.add(Route{"GET", "//", "slashes", {}});
  router.add(Route{"GET", "", "empty", {}});
  EXPECT_FALSE(router.hasTrailingSlashMatch("GET", "/"));
}

}  // namespace
}  // namespace flagvault::frame
