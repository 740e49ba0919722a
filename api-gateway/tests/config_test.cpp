#include "main/config.hpp"

#include <gtest/gtest.h>

namespace morvaine::api_gateway {
namespace {

TEST(Config, PortTable) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint16_t port;
  };
  // Only plain decimal is accepted, with at most one leading plus and any leading zeros, from 0 to
  // 65535. Surrounding spaces, a minus sign (even "-0"), hex, overflow and empty text all give
  // 8088, the same as unset.
  const Case cases[] = {
      {std::nullopt, 8088}, {"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"0", 0},
      {"65535", 65535},     {"", 8088},     {" 8080", 8088}, {"8080 ", 8088}, {"-1", 8088},
      {"-0", 8088},         {"65536", 8088}, {"99999999999999999999", 8088}, {"abc", 8088},
      {"+", 8088},          {"++1", 8088},  {"0x10", 8088},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("<unset>")));
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST(Config, BindAddressTableFallsBackToLoopback) {
  struct Case {
    std::optional<std::string_view> text;
    const char* listening;
  };
  // IPv6 literals are bracketed in the result, e.g. "::1" with 8088 gives "[::1]:8088". Host
  // names, already bracketed text, embedded ports, zone ids, short, zero-padded or out-of-range
  // IPv4 and leading spaces all fall back to loopback.
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:8088"},
      {"127.0.0.1", "127.0.0.1:8088"},
      {"0.0.0.0", "0.0.0.0:8088"},
      {"::1", "[::1]:8088"},
      {"::", "[::]:8088"},
      {"fe80::1:2", "[fe80::1:2]:8088"},
      {"::ffff:10.1.2.3", "[::ffff:10.1.2.3]:8088"},
      {"localhost", "127.0.0.1:8088"},
      {"[::1]", "127.0.0.1:8088"},
      {"127.0.0.1:80", "127.0.0.1:8088"},
      {"fe80::1%eth0", "127.0.0.1:8088"},
      {"1.2.3", "127.0.0.1:8088"},
      {"01.2.3.4", "127.0.0.1:8088"},
      {"256.1.1.1", "127.0.0.1:8088"},
      {" 0.0.0.0", "127.0.0.1:8088"},
      {"", "127.0.0.1:8088"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("<unset>")));
    EXPECT_EQ(format_listen_address(parse_bind_addr(c.text), 8088), c.listening);
  }
}

TEST(Config, LoopbackAddresses) {
  // Any 127.x.y.z counts as loopback, as do ::1 and the IPv4-mapped form of a 127 address; the
  // unspecified address of either family does not.
  EXPECT_TRUE(is_loopback_address(parse_bind_addr("127.0.0.1")));
  EXPECT_TRUE(is_loopback_address(parse_bind_addr("127.1.2.3")));
  EXPECT_TRUE(is_loopback_address(parse_bind_addr("::1")));
  EXPECT_TRUE(is_loopback_address(parse_bind_addr("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_address(parse_bind_addr("0.0.0.0")));
  EXPECT_FALSE(is_loopback_address(parse_bind_addr("::")));
  EXPECT_FALSE(is_loopback_address(parse_bind_addr("192.168.0.1")));
}

TEST(Config, EnvTextTreatsInvalidUtf8AsUnset) {
  ::setenv("MORVAINE_TEST_ENV_TEXT", "", 1);
  EXPECT_EQ(env_text("MORVAINE_TEST_ENV_TEXT"), "");
  ::setenv("MORVAINE_TEST_ENV_TEXT", " a b ", 1);
  EXPECT_EQ(env_text("MORVAINE_TEST_ENV_TEXT"), " a b ");
  ::setenv("MORVAINE_TEST_ENV_TEXT", "\xff\xfe", 1);
  EXPECT_EQ(env_text("MORVAINE_TEST_ENV_TEXT"), std::nullopt);
  ::unsetenv("MORVAINE_TEST_ENV_TEXT");
  EXPECT_EQ(env_text("MORVAINE_TEST_ENV_TEXT"), std::nullopt);
}

}  // namespace
}  // namespace morvaine::api_gateway
