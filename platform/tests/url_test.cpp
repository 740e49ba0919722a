// Web addresses read the way a browser reads them.
#include "morvaine/platform/url.hpp"

#include <gtest/gtest.h>

namespace morvaine::platform {
namespace {

struct UrlCase {
  std::string_view input;
  std::string_view href;  // empty: the parser refuses the input
};

TEST(HttpUrl, SerialisesAsTheUrlStandardDoes) {
  // The IPv4 rows follow the number rules: "0x7f.1" gives 127 and a last part 1 that fills the
  // remaining three bytes; 2130706433 is 127 × 2^24 + 1; octal 0251 and 0376 are 169 and 254; five
  // parts or a value above 2^32 − 1 is refused, and "%41" in a host decodes to "A" before
  // lower-casing.
  constexpr UrlCase kCases[] = {
      // Host and scheme lower-cased, empty path becomes "/", default port dropped.
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:/x", "http://example.com/x"},
      // IPv4 in other notations becomes dotted decimal.
      {"http://0/", "http://0.0.0.0/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0251.0376.0251.0376/", "http://169.254.169.254/"},
      {"http://169.254.169.254./", "http://169.254.169.254/"},
      {"http://0xA9FEA9FE/", "http://169.254.169.254/"},
      // IPv6: canonical compressed form.
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:169.254.169.254]/", "http://[::ffff:a9fe:a9fe]/"},
      // Paths: dot segments, backslashes, characters that may not stand raw.
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2E%2e/b", "http://h/b"},
      {"http://h\\a\\b", "http://h/a/b"},
      {"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
      {"http://h/\xC3\xA9", "http://h/%C3%A9"},
      {"http://h/x?q=\"'<>#f g\"", "http://h/x?q=%22%27%3C%3E#f%20g%22"},
      {"http://h?x", "http://h/?x"},
      // Surrounding blanks, embedded tabs and newlines, missing slashes.
      {"  http://h/a\t\nb  ", "http://h/ab"},
      {"http:h/x", "http://h/x"},
      // User info up to the last "@".
      {"http://u:p@a@h/", "http://u:p%40a@h/"},
      // International names in ASCII.
      {"http://B\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
      {"http://h%41/", "http://ha/"},
      // Refused.
      {"ftp://h/", ""},
      {"http://", ""},
      {"http://u@/", ""},
      {"http://h:99999/", ""},
      {"http://h:8x/", ""},
      {"http://a b/", ""},
      {"http://[::1/", ""},
      {"http://[1:2:3]/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://256.0.0.1.2/", ""},
      {"http://999999999999/", ""},
      {"http://h%00/", ""},
      {"not a url", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = parse_http_url(c.input);
    if (c.href.empty()) {
      // The message after << is evaluated only when the expectation fails, that is when url holds
      // a value, so url-> never touches an empty optional.
      EXPECT_FALSE(url.has_value()) << url->href();
    } else {
      // ASSERT leaves the test before the dereference below if parsing failed.
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(url->href(), c.href);
    }
  }
}

TEST(HttpUrl, ResolvesReferencesAgainstABase) {
  // The base carries user info, a non-default port, a query and a fragment, so each reference
  // shows which of them it keeps.
  const auto base = parse_http_url("http://u@h:81/a/b/c?q#f");
  ASSERT_TRUE(base);
  // A relative path replaces the last segment, surplus ".." stops at the root, "?z" keeps the path
  // but drops the fragment, "#g" keeps the query, and "" drops only the fragment.
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"https://Other/x", "https://other/x"},
      {"//other/y", "http://other/y"},
      {"/root", "http://u@h:81/root"},
      {"d", "http://u@h:81/a/b/d"},
      {"../d", "http://u@h:81/a/d"},
      {"../../../../d", "http://u@h:81/d"},
      {"?z", "http://u@h:81/a/b/c?z"},
      {"#g", "http://u@h:81/a/b/c?q#g"},
      {"", "http://u@h:81/a/b/c?q"},
      {"http://169.254.169.254/latest", "http://169.254.169.254/latest"},
  };
  for (const auto& [reference, href] : kCases) {
    SCOPED_TRACE(std::string(reference));
    auto url = resolve_http_url(*base, reference);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), href);
  }
  // A reference that resolves to ftp or javascript is refused like an input that fails to parse.
  EXPECT_FALSE(resolve_http_url(*base, "ftp://h/x"));
  EXPECT_FALSE(resolve_http_url(*base, "javascript:alert(1)"));
}

TEST(HttpUrl, HostNameDropsTheBracketsOfIpv6) {
  // host_name strips the IPv6 brackets and gives the lower-cased host; port keeps the explicit 9.
  EXPECT_EQ(parse_http_url("http://[::1]/")->host_name(), "::1");
  EXPECT_EQ(parse_http_url("http://Localhost:9/")->host_name(), "localhost");
  EXPECT_EQ(parse_http_url("http://Localhost:9/")->port, 9);
}

TEST(PercentEncoding, KeepsUnreservedAndTheCallersCharactersAndDecodesBack) {
  // Letters, digits and -._~ stay raw; "/", "?", "%", a space and the byte 0xFF come out as %XX
  // with upper-case hex.
  EXPECT_EQ(percent_encode("a-._~Z9 /?%\xff"), "a-._~Z9%20%2F%3F%25%FF");
  // The second argument lists extra characters to leave raw: "/" stays while ":" is still encoded.
  EXPECT_EQ(percent_encode("/a b/c:d", "/"), "/a%20b/c%3Ad");
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // Decoding undoes encoding for all 256 byte values, NUL included.
  EXPECT_EQ(percent_decode(percent_encode(every_byte)), every_byte);
}

}  // namespace
}  // namespace morvaine::platform
