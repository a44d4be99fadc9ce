/*
 * Checks that peerHost drops the port and the brackets around an IPv6 host, so "[::1]:80" gives
 * "::1", while a bare name, an unclosed bracket or empty text comes back unchanged.
 */
#include "vault/api/auth.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace flagvault::vault {
namespace {

TEST(PeerHostTest, TakesTheHostOfThePeersAddress) {
  struct Case {
    std::string_view address;
    std::string_view host;
  };
  const Case cases[] = {
      {"192.0.2.1:5000", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:80", "::1"},
      {"[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1"},
      {"localhost", "localhost"},
      {"[::1", "[::1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(peerHost(c.address), c.host);
  }
}

}  // namespace
}  // namespace flagvault::vault
