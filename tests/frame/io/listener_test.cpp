/*
 * Checks that parseListenAddress accepts a host and port, returns them as one string, and gives
 * nullopt for anything malformed.
 */
#include "frame/io/listener.hpp"

#include <gtest/gtest.h>

namespace flagvault::frame {
namespace {

TEST(ListenAddress, ReadsHostAndPortInTheFormListenTcpTakes) {
  // Brackets are required around IPv6 on input but removed from the result.
  const std::pair<const char*, const char*> valid[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"}, {":9464", ":9464"}, {"[::1]:9464", "::1:9464"},
      {"localhost:1", "localhost:1"},       {"0.0.0.0:65535", "0.0.0.0:65535"},
  };
  for (const auto& [text, address] : valid) EXPECT_EQ(parseListenAddress(text), address) << text;
  // "::1:9464" is refused because without brackets the port cannot be told from the address. Port
  // 0 and 65536 lie just outside the range.
  const char* invalid[] = {"",           "9464",          "127.0.0.1",       "127.0.0.1:",
                           "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:099999", "::1:9464",
                           "[::1:9464",   "[]:9464",       "127.0.0.1:http",  "127.0.0.1:+80",
                           "a]:80"};
  for (const char* text : invalid) EXPECT_EQ(parseListenAddress(text), std::nullopt) << text;
}

}  // namespace
}  // namespace flagvault::frame
