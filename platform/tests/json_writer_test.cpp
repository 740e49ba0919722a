/*
 * Pins the JSON writer's exact text: shortest round-trip floats, compact output with sorted keys
 * and minimal escaping, replacement of invalid UTF-8, an indented form that keeps insertion order,
 * and a streaming object writer that emits fields in call order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvaine/platform/json.hpp"

namespace morvaine::platform {
namespace {

// Every result keeps a fraction or an exponent so it reads back as a float: 1e15 still prints in
// full, 1e16 switches to exponent form, and NaN and infinity both become null.
TEST(JsonWriter, FloatsAreShortestRoundTripWithFractionOrExponent) {
  struct Case { double value; std::string_view text; };
  const Case cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},    {1.0, "1.0"},         {1.5, "1.5"},
      {0.1, "0.1"},       {100.0, "100.0"},  {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1e100, "1e100"},  {1.5e-5, "0.000015"}, {1e-5, "0.00001"},
      {1e-6, "1e-6"}, {1e-7, "1e-7"},    {2.5e-7, "2.5e-7"},   {0.3, "0.3"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.value), c.text);
  }
}

TEST(JsonWriter, CompactTextSortsKeysAndEscapesOnlyWhatJsonNeeds) {
  Json v = Json::parse(R"({"b":1,"a":[true,null,"x\u0001\"\\\n/é"],"c":{}})");
  // Only the control character, the quote, the backslash and the newline are escaped; the slash
  // and é pass through as they are.
  EXPECT_EQ(to_compact(v), "{\"a\":[true,null,\"x\\u0001\\\"\\\\\\n/é\"],\"b\":1,\"c\":{}}");
  EXPECT_EQ(to_compact(Json(-3)), "-3");
  EXPECT_EQ(to_compact(Json(2.0)), "2.0");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(to_compact(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonWriter, PrettyForm) {
  OrderedJson v;
  v["z"] = 1;
  v["a"] = Json::array({1, 2});
  v["e"] = Json::array();
  EXPECT_EQ(to_pretty(v), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": []\n}");
}

TEST(JsonWriter, ObjectWriterKeepsCallOrderAndLeavesOutEmptyOptionals) {
  std::string out;
  JsonObjectWriter w(out);
  std::optional<std::string> none;
  std::optional<std::uint32_t> three = 3;
  w.field("z", "t").null_field("n").optional("skip", none).optional("k", three).field("f", 0.0);
  w.field("i", std::int32_t{-1});
  w.close();
  EXPECT_EQ(out, R"({"z":"t","n":null,"k":3,"f":0.0,"i":-1})");
}

}  // namespace
}  // namespace morvaine::platform
