// Form-encoded text: query strings and redirect targets.
#include "morvaine/platform/form.hpp"

#include <gtest/gtest.h>

namespace morvaine::platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(DecodeForm, SplitsAndDecodesNamesAndValues) {
  struct Case {
    std::string_view text;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      // A plus written as an escape stays a plus; a "%" without two hex digits stays.
      {"v=a+b%2Bc&w=%zz%4&x=%", {{"v", "a b+c"}, {"w", "%zz%4"}, {"x", "%"}}},
      // Names are decoded too; a name without "=" has an empty value.
      {"%63ode=1&a+b&&", {{"code", "1"}, {"a b", ""}}},
      // Repeats are kept in order; only the first "=" splits.
      {"k=1&k=2&x=a=b&=v", {{"k", "1"}, {"k", "2"}, {"x", "a=b"}, {"", "v"}}},
      // Decoded bytes that are not UTF-8 are replaced; valid sequences are kept.
      {"v=%FF&e=%e2%82%ac", {{"v", "\xEF\xBF\xBD"}, {"e", "\xE2\x82\xAC"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_form(c.text), c.pairs) << c.text;
  }
}

}  // namespace
}  // namespace morvaine::platform
