/*
 * Checks that answerHead turns a status and a list of fields into the exact bytes of an HTTP/1.1
 * head, comparing whole strings so that spacing, order and the closing empty line all count.
 */
#include "frame/http/answer_head.hpp"

#include <gtest/gtest.h>

namespace flagvault::frame {
namespace {

TEST(AnswerHeadTest, WritesTheStatusLineAndFieldsInNameOrder) {
  struct Case {
    const char* name;
    int status;
    Fields fields;
    std::string head;
  };
  // The sort must be stable and by byte: the two Set-Cookie fields come out z then a, as given,
  // and "B" (0x42) comes before "a" (0x61).
  const Case cases[] = {
      {"no fields", 204, {}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"sorted by name, spelling kept", 401,
       {{"Www-Authenticate", "Basic"}, {"Date", "d"}, {"Content-Length", "0"}},
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nDate: d\r\n"
       "Www-Authenticate: Basic\r\n\r\n"},
      {"byte order: upper case before lower case", 200, {{"a", "1"}, {"B", "2"}},
       "HTTP/1.1 200 OK\r\nB: 2\r\na: 1\r\n\r\n"},
      {"fields of one name keep their order", 200,
       {{"Set-Cookie", "z"}, {"Date", "d"}, {"Set-Cookie", "a"}},
       "HTTP/1.1 200 OK\r\nDate: d\r\nSet-Cookie: z\r\nSet-Cookie: a\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerHead(c.status, c.fields), c.head);
  }
}

}  // namespace
}  // namespace flagvault::frame
