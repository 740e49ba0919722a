/*
 * Tests the JSON reader: parsing text into `Json` values, the exact error texts with line and
 * column positions, and reading records, lists, maps and variants into typed structs through
 * `JsonValueReader` callbacks. Most tests are tables of `Case` rows. A small helper turns each
 * input into one comparable string, either "ok: " plus the compact re-serialisation or the error
 * text, so success and refusal are checked the same way. Record tests declare field specs whose
 * array order gives both the field index passed to the callback and the order of the positional
 * (array) form. Text reads report positions, while reads of already parsed values report only a
 * location path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::platform {
namespace {

// One table row: `name` labels the failing row through SCOPED_TRACE, `input` is the JSON text, and
// `expected` is the whole outcome string that the row's helper should return.
struct Case {
  std::string_view name;
  std::string input;
  std::string expected;
};

// Folds both outcomes into one string so a single equality check covers them. Success gives "ok: "
// plus the compact form of the parsed tree. Failure gives the error's text with its "at line L
// column C" suffix. Duplicate keys default to LastWins, so only callers that pass Reject see
// duplicate errors.
std::string parse_error(std::string_view text,
                        JsonDuplicateKeys duplicates = JsonDuplicateKeys::LastWins) {
  auto parsed = parse_json(text, duplicates);
  if (parsed) return "ok: " + to_compact(*parsed);
  return parsed.error().to_string();
}

TEST(JsonReader, SyntaxErrorsHaveSerdeTextsAndPositions) {
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"not a value", "x", "expected value at line 1 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"open list", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"open bracket", "[", "EOF while parsing a list at line 1 column 1"},
      {"value after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"open object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"open brace", "{", "EOF while parsing an object at line 1 column 1"},
      {"key without colon at end", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"key after comma at end", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"short hex escape", "\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"escape at end", "\"\\", "EOF while parsing a string at line 1 column 2"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing object comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing list comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"truncated null", "nul", "EOF while parsing a value at line 1 column 3"},
      {"misspelt null", "nulx", "expected ident at line 1 column 4"},
      {"misspelt true", "trye", "expected ident at line 1 column 3"},
      {"misspelt false", "[fals]", "expected ident at line 1 column 6"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"comma before first key", "{,}", "key must be a string at line 1 column 2"},
      {"bad escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"bad hex digit", "\"\\u00zz\"", "invalid escape at line 1 column 7"},
      {"leading zero", "07", "invalid number at line 1 column 2"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point letter", "1.x", "invalid number at line 1 column 3"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent letter", "1e+x", "invalid number at line 1 column 4"},
      {"too large", "[1e400]", "number out of range at line 1 column 6"},
      {"exponent beyond 32 bits", "1e9999999999", "number out of range at line 1 column 12"},
      {"invalid utf-8", "\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 6"},
      {"control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw newline in string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"trailing surrogate alone", "\"\\udc00\"",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then non-trailing", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate then quote", "\"\\ud800\"",
       "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", "\"\\ud800\\n\"",
       "unexpected end of hex escape at line 1 column 9"},
      {"list trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"object trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"trailing characters", "[1] x", "trailing characters at line 1 column 5"},
      {"second value", "{}{}", "trailing characters at line 1 column 3"},
      {"position on third line", "[\n1,\n  x]", "expected value at line 3 column 3"},
      {"depth 128", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  // SCOPED_TRACE tags any failure with the row name, so one bad row doesn't hide the others in the
  // loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.input), c.expected);
  }
}

// Strings are scanned several bytes at a time: whatever ends or interrupts one is found
// at every offset, in long and short strings alike, with the same result and position.
TEST(JsonReader, StringsReadAlikeWhereverTheirSpecialByteFalls) {
  // Every length from 0 to 19 and every insertion point within it are tried, so a special byte
  // lands at each offset of a multi-byte scan step. Both short strings and strings longer than one
  // step are covered.
  for (std::size_t length = 0; length < 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string before(at, 'a');
      const std::string after(length - at, 'b');
      // The quote, then `at` filler bytes, then the special byte: a control character at at=3 is
      // reported at column 5.
      const std::string column = std::to_string(at + 2);
      // The errors are reported at different places. A control character is reported at its own
      // byte. An early quote is reported at the next byte (at+3). An invalid byte is reported at
      // the closing quote (length+3), so that check only fires once the whole string has been
      // scanned.
      const std::pair<std::string, std::string> cases[] = {
          {"\\n", "ok: \"" + before + "\\n" + after + "\""},
          // A quote ends the string early: what follows is trailing text.
          {"\"", "trailing characters at line 1 column " + std::to_string(at + 3)},
          {"\xC3\xA9", "ok: \"" + before + "\xC3\xA9" + after + "\""},
          {"\x01", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column},
          {"\xFF", "invalid unicode code point at line 1 column " + std::to_string(length + 3)},
      };
      for (const auto& [special, expected] : cases) {
        // The string is always closed, so each row tests the special byte itself and not an
        // unterminated string.
        const std::string text = "\"" + before + special + after + "\"";
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_error(text), expected);
      }
    }
  }
}

// A string that is only checked gets the verdict reading it gets: the same error at the
// same position, the reader left at the same place, and nothing kept.
TEST(JsonReader, CheckingAStringJudgesItAsReadingDoes) {
  // "ok" or the error, and where the reader stopped.
  const auto outcome = [](std::string_view text, bool keep) {
    // A reader run directly over the text. `keep_text` chooses whether `read_text` returns the
    // decoded string or only checks it.
    JsonReader reader(text);
    reader.keep_text(keep);
    const std::string read = reader.read_text("a name");
    if (!keep) {
      // When text isn't kept, the result is empty even for valid input, so only the verdict and
      // the offset can be compared.
      EXPECT_EQ(read, "");
    }
    std::string verdict = reader.error() ? reader.error()->to_string() : "ok";
    // The offset is appended so the check-only path must also stop at the same byte as the keeping
    // path, not just reach the same verdict.
    return verdict + " @" + std::to_string(reader.offset());
  };
  // The fixed samples cover valid escapes and surrogate pairs, each string error kind, invalid
  // byte sequences, and non-string values or empty input. Those last inputs fail with a type or
  // EOF error instead of a string error.
  std::vector<std::string> texts = {
      "\"\"", " \"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\" ,", "\"caf\\u00e9 \\ud83d\\ude00\"", "\"\\u0000\"",
      "\"caf\xC3\xA9\\n\xE2\x82\xAC\"", "\"abc", "\"\\u00", "\"\\", "\"\\x\"", "\"\\u00zz\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\\ud800\"", "\"\\ud800\\n\"", "\"\\ud800x\"", "\"\\ud800\\u12", "\"a\xFF\"",
      "\"\xED\xA0\x80\"", "\"\xC3\"", "\"\xC3\\n\"", "\"\\n\xA9\"", "\"\xC0\xAF\"", "\"a\x01\"", "\"a\nb\"",
      "\"a\xFF\\x\"", "5", "null", "[\"a\"]", "{}", "", "  ",
  };
  // Whatever ends or interrupts a string, at every offset of short and long ones.
  for (std::size_t length = 0; length < 20; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      // The specials are an escape, an early quote, a complete and a truncated multi-byte
      // sequence, a control byte, an escape followed by a stray byte, and an unknown escape.
      for (const std::string_view special : {"\\t", "\"", "\xC3\xA9", "\xC3", "\x01", "\\u00e9\xA9", "\\q"}) {
        texts.push_back("\"" + std::string(at, 'a') + std::string(special) + std::string(length - at, 'b') + "\"");
      }
    }
  }
  std::size_t refused = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string read = outcome(text, true);
    // The check-only outcome must match the keeping outcome text for text, error and offset
    // included.
    EXPECT_EQ(outcome(text, false), read);
    if (!read.starts_with("ok")) ++refused;
  }
  EXPECT_GT(refused, texts.size() / 2);  // both verdicts are covered

  // Reading parsed values: the type is all there is to judge, in nested values too.
  const Json tree = *parse_json(R"({"a":["x",5]})");
  std::vector<std::string> kept;
  auto read = read_json_value(tree, [&](JsonValueReader& r) {
    // The setting is made on the outer reader, yet both list elements yield empty strings, so it
    // carries into the nested readers.
    r.keep_text(false);
    r.read_map([&](std::string, JsonValueReader& list) {
      // The callback runs for the integer element too: it adds an empty entry while the type error
      // is recorded with the path `a[1]`.
      list.read_list([&](JsonValueReader& element) { kept.push_back(element.read_text()); });
    });
  });
  EXPECT_EQ(kept, (std::vector<std::string>{"", ""}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string_with_location(), "a[1]: invalid type: integer `5`, expected a string");
}

// A caller that found the whole text valid UTF-8 gets the values and verdicts it would
// get without saying so: no string of such a text can fail on its UTF-8.
TEST(JsonReader, TextKnownToBeUtf8ReadsAsItDoesUnchecked) {
  // Reads the text as a list of strings with trailing text rejected. It returns the verdict
  // followed by every string collected, so the two UTF-8 modes are compared on the values as well
  // as the error.
  const auto outcome = [](std::string_view text, JsonUtf8 utf8, bool keep) {
    std::vector<std::string> strings;
    auto read = read_json_text(
        text,
        [&](JsonValueReader& r) {
          r.keep_text(keep);
          r.read_list([&](JsonValueReader& element) { strings.push_back(element.read_text()); });
        },
        JsonTrailing::Reject, utf8);
    std::string verdict = read ? "ok" : read.error().to_string();
    for (const auto& s : strings) verdict += " [" + s + "]";
    return verdict;
  };
  // Runs of 40 bytes place the multi-byte sequence and the escape deep inside a long string, past
  // the short-string path.
  const std::string long_run(40, 'x');
  // Every text is valid UTF-8 overall, yet most still fail: on an unknown escape, a lone surrogate
  // escape, a control byte, a missing bracket or a wrong element type.
  const std::vector<std::string> texts = {
      "[\"caf\xC3\xA9\", \"\\u00e9\\ud83d\\ude00\", \"" + long_run + "\xE2\x80\x94" + long_run + "\\n\"]",
      "[\"\xC3\xA9\\q\"]",
      "[\"\\udc00\xC3\xA9\"]",
      "[\"a\x01\xC3\xA9\"]",
      "[\"\xC3\xA9\"",
      "[\"ok\", 5]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Precondition for passing `Checked`: the caller has already verified the whole text, so this
    // assertion keeps every row honest.
    ASSERT_TRUE(is_valid_utf8(text));
    for (const bool keep : {true, false}) {
      // Each row is compared under both keep settings, so skipping the UTF-8 check changes neither
      // the kept strings nor the error positions.
      EXPECT_EQ(outcome(text, JsonUtf8::Checked, keep), outcome(text, JsonUtf8::Check, keep));
    }
  }
  // A concrete value: the escaped newline is decoded and the multi-byte bytes pass through
  // unchanged after the long run.
  EXPECT_EQ(outcome("[\"" + long_run + "\xE2\x80\x94\\n\"]", JsonUtf8::Checked, true),
            "ok [" + long_run + "\xE2\x80\x94\n]");
}

TEST(JsonReader, ErrorCategories) {
  // A truncated list is an Eof error, a trailing comma is Syntax, and a rejected duplicate key is
  // Data.
  EXPECT_EQ(parse_json("[").error().category, JsonError::Category::Eof);
  EXPECT_EQ(parse_json("[1,]").error().category, JsonError::Category::Syntax);
  EXPECT_EQ(parse_json("{\"a\":1,\"a\":2}", JsonDuplicateKeys::Reject).error().category,
            JsonError::Category::Data);
  // `is_syntax` is true for an Eof error, so it covers both input-shape categories and excludes
  // Data.
  EXPECT_TRUE(parse_json("[").error().is_syntax());
  EXPECT_FALSE(parse_json("[").error().is_data());
}

// These rows show the successful side: whitespace around the value is allowed, object keys come
// out sorted in the compact form, and a depth of 127 is accepted where 128 is refused.
TEST(JsonReader, ParsesValuesAndNumberKinds) {
  const Case cases[] = {
      {"nested", " {\"b\": [1, -2, 1.5, true, null, \"x\\u00e9\\ud83d\\ude00\"], \"a\": {}} \n",
       "ok: {\"a\":{},\"b\":[1,-2,1.5,true,null,\"x\xC3\xA9\xF0\x9F\x98\x80\"]}"},
      {"escapes", R"(["\"\\\/\b\f\n\r\t"])", "ok: [\"\\\"\\\\/\\b\\f\\n\\r\\t\"]"},
      {"last duplicate wins", "{\"a\":1,\"a\":2}", "ok: {\"a\":2}"},
      {"depth 127", std::string(127, '[') + std::string(127, ']'),
       "ok: " + std::string(127, '[') + std::string(127, ']')},
      {"tiny exponent is zero", "[1e-9999999999, 0e9999999999, 1e-400]", "ok: [0.0,0.0,0.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.input), c.expected);
  }

  // Numbers are sorted into three kinds by their text. Integers up to UINT64_MAX stay unsigned,
  // and one more becomes a double. Negative integers down to INT64_MIN stay signed, and one below
  // becomes a double. "-0" becomes a double so the sign bit survives. Any fraction or exponent
  // gives a double even when the value is whole, as with "2.0" and "1e3".
  auto v = parse_json("[18446744073709551615, 18446744073709551616, -9223372036854775808,"
                      " -9223372036854775809, -0, 0, 2.0, 1e3, 5e-324]");
  ASSERT_TRUE(v) << v.error().to_string();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[1].is_number_float());
  EXPECT_EQ(a[1].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_TRUE(a[5].is_number_unsigned());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_EQ(a[8].get<double>(), 5e-324);

  // Correctly rounded: the nearest double, not an accumulation of decimal steps.
  auto f = parse_json("[0.1, 2.2250738585072011e-308, 9007199254740993, 1.7976931348623157e308]");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[0].get<double>(), 0.1);
  EXPECT_EQ((*f)[1].get<double>(), 2.2250738585072011e-308);
  EXPECT_TRUE((*f)[2].is_number_unsigned());
  EXPECT_EQ((*f)[3].get<double>(), 1.7976931348623157e308);
}

TEST(JsonReader, RejectingDuplicateKeysAtAnyDepth) {
  // The duplicate is reported after the key and the whitespace that follows it, before the colon:
  // column 11 for this text.
  EXPECT_EQ(parse_error("{\"a\":1,\"a\" :2}", JsonDuplicateKeys::Reject),
            "duplicate field `a` at line 1 column 11");
  // With Reject, a duplicate inside a nested object fails too, and the location path names where
  // it sits.
  auto nested = parse_json("{\"x\":[{\"b\":1,\"b\":1}]}", JsonDuplicateKeys::Reject);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string_with_location(),
            "x[0]: duplicate field `b` at line 1 column 16");
  // The same key at two different depths is not a duplicate: keys are compared only within one
  // object.
  EXPECT_EQ(parse_error("{\"a\":{\"a\":1}}", JsonDuplicateKeys::Reject), "ok: {\"a\":{\"a\":1}}");
}

TEST(JsonReader, DescribesFoundValues) {
  // These texts go into type errors. Integers show no decimal point. Doubles always carry one and
  // never use an exponent, so 1e21 is spelled out in full and 1e-7 is written as a plain decimal.
  // Strings are quoted and escaped.
  EXPECT_EQ(describe_json_value(Json()), "null");
  EXPECT_EQ(describe_json_value(Json(true)), "boolean `true`");
  EXPECT_EQ(describe_json_value(Json(-3)), "integer `-3`");
  EXPECT_EQ(describe_json_value(Json(std::uint64_t{7})), "integer `7`");
  EXPECT_EQ(describe_json_value(Json(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe_json_value(Json(1e3)), "floating point `1000.0`");
  EXPECT_EQ(describe_json_value(Json(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe_json_value(Json(1e-7)), "floating point `0.0000001`");
  EXPECT_EQ(describe_json_value(Json(1e21)), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe_json_value(Json("x\"\n\\")), "string \"x\\\"\\n\\\\\"");
  EXPECT_EQ(describe_json_value(Json::array()), "sequence");
  EXPECT_EQ(describe_json_value(Json::object()), "map");
}

// A record shaped like the daemon's request bodies.
struct Agent {
  // Required: a record without `id` is refused.
  std::string id;
  std::vector<std::string> depends_on;
  // Optional: absent or null leaves this empty, as the `"budget":null` element below shows.
  std::optional<std::uint32_t> budget;
};

// Order matters: the callback receives the index into this array, and a positional array gives
// values in this order. Required fields must appear. Defaulted fields may be absent but reject
// null. Optional fields also accept null.
constexpr JsonFieldSpec kAgentFields[] = {
    {"id", JsonFieldRule::Required},
    {"depends_on", JsonFieldRule::Defaulted},
    {"budget", JsonFieldRule::Optional},
};
constexpr JsonRecordSpec kAgentSpec{"AgentPlan", kAgentFields};

void read_from_json(JsonValueReader& r, Agent& out) {
  // `read_record` accepts an object or an array and calls back once per field present, with the
  // field's spec index. It reports missing, duplicate and wrong-type fields itself.
  r.read_record(kAgentSpec, [&](std::size_t field, JsonValueReader& v) {
    switch (field) {
      case 0: out.id = v.read_string(); break;
      // The generic `read` fills a vector, reading each element as a string.
      case 1: v.read(out.depends_on); break;
      case 2: out.budget = v.read_u32(); break;
    }
  });
}

struct Body {
  std::string root;
  std::vector<Agent> agents;
  bool flag = false;
  std::optional<double> spend;
  std::size_t context = 0;
  // A kept raw value. It is the only field whose content is stored as a tree, so the depth limit
  // applies to it.
  Json extra;
};

// Six fields, so a positional body may have at most six elements. It must still reach index 1 so
// that both required fields are given.
constexpr JsonFieldSpec kBodyFields[] = {
    {"root", JsonFieldRule::Required},     {"agents", JsonFieldRule::Required},
    {"flag", JsonFieldRule::Defaulted},    {"spend", JsonFieldRule::Optional},
    {"context", JsonFieldRule::Defaulted}, {"extra", JsonFieldRule::Defaulted},
};
constexpr JsonRecordSpec kBodySpec{"Body", kBodyFields};

void read_from_json(JsonValueReader& r, Body& out) {
  r.read_record(kBodySpec, [&](std::size_t field, JsonValueReader& v) {
    switch (field) {
      case 0: out.root = v.read_string(); break;
      case 1: v.read(out.agents); break;
      case 2: out.flag = v.read_bool(); break;
      case 3: out.spend = v.read_f64(); break;
      case 4: out.context = v.read_usize(); break;
      case 5: out.extra = v.read_value(); break;
    }
  });
}

std::string body_error(std::string_view text) {
  // Trailing text is ignored here, so rows that fail do so on the body itself.
  // `to_string_with_location` prefixes the error with the field path.
  auto body = read_json_text_as<Body>(text, JsonTrailing::Ignore);
  if (body) return "ok";
  return body.error().to_string_with_location();
}

TEST(JsonRecords, ReadsObjectAndPositionalForms) {
  auto body = read_json_text_as<Body>(
      R"({"agents":[{"id":"a","budget":null},["b",["a"],7]],"r\u006fot":"/w","Root":1,)"
      R"("spend":2,"unknown":{"deep":[[[{"x":[]}]]]},"extra":null,"context":3} trailing)",
      JsonTrailing::Ignore);
  ASSERT_TRUE(body) << body.error().to_string_with_location();
  EXPECT_EQ(body->root, "/w");
  ASSERT_EQ(body->agents.size(), 2u);
  EXPECT_EQ(body->agents[0].id, "a");
  EXPECT_FALSE(body->agents[0].budget);
  EXPECT_EQ(body->agents[1].id, "b");
  EXPECT_EQ(body->agents[1].depends_on, std::vector<std::string>{"a"});
  EXPECT_EQ(body->agents[1].budget, 7u);
  EXPECT_EQ(body->spend, 2.0);
  EXPECT_EQ(body->context, 3u);
  EXPECT_TRUE(body->extra.is_null());
  EXPECT_FALSE(body->flag);

  // A positional body may stop early once the required fields are given: the missing trailing
  // fields keep their defaults.
  auto positional = read_json_text_as<Body>(R"(["/w", [], true])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->root, "/w");
  EXPECT_TRUE(positional->flag);
  EXPECT_FALSE(positional->spend);

  // Unknown keys may hide values nested far beyond the depth limit of kept values.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // A skipped value is only scanned, so nesting far past the 127-level limit of kept values still
  // passes.
  EXPECT_EQ(body_error(R"({"root":"r","agents":[],"skip":)" + deep + "}"), "ok");
}

TEST(JsonRecords, RefusalsNameLocationMessageAndPosition) {
  // Type errors fire once the wrong value has been read ("null" ends at column 4). A missing field
  // fires at the closing brace and names the first required field in spec order, even when a later
  // field is present. A null for an Optional field still counts as present for duplicates. An
  // array with one element too many fails as trailing characters instead of as a length error.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"null body", "null", "invalid type: null, expected struct Body at line 1 column 4"},
      {"string body", "\"x\"", "invalid type: string \"x\", expected struct Body at line 1 column 3"},
      {"number body", " -3", "invalid type: integer `-3`, expected struct Body at line 1 column 3"},
      {"missing first required", "{}", "missing field `root` at line 1 column 2"},
      {"missing in field order", "{\"agents\":[] }", "missing field `root` at line 1 column 14"},
      {"duplicate", R"({"root":"r","root":"r"})", "duplicate field `root` at line 1 column 18"},
      {"duplicate after null", R"({"spend":null, "spend":1})",
       "duplicate field `spend` at line 1 column 22"},
      {"location path",
       R"({"root":"r","agents":[{"id":"a"},{"id":"b","depends_on":["x","y",5]}]})",
       "agents[1].depends_on[2]: invalid type: integer `5`, expected a string at line 1 column "
       "66"},
      {"nested missing", R"({"root":"r","agents":[{}]})",
       "agents[0]: missing field `id` at line 1 column 24"},
      {"element not a record", R"({"root":"r","agents":[5]})",
       "agents[0]: invalid type: integer `5`, expected struct AgentPlan at line 1 column 23"},
      {"list expected", R"({"root":"r","agents":{"a":1}})",
       "agents: invalid type: map, expected a sequence at line 1 column 21"},
      {"defaulted rejects null", R"({"flag":null})",
       "flag: invalid type: null, expected a boolean at line 1 column 12"},
      {"negative usize", R"({"context":-1})",
       "context: invalid value: integer `-1`, expected usize at line 1 column 13"},
      {"float usize", R"({"context":1.0})",
       "context: invalid type: floating point `1.0`, expected usize at line 1 column 14"},
      {"u32 out of range", R"({"root":"r","agents":[{"id":"a","budget":4294967296}]})",
       "agents[0].budget: invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {"f64 wrong type", R"({"spend":"1"})",
       "spend: invalid type: string \"1\", expected f64 at line 1 column 12"},
      {"malformed unknown value", R"({"zz":[1,]})", "zz: expected value at line 1 column 10"},
      {"missing colon names the key", R"({"root" 1})", "root: expected `:` at line 1 column 9"},
      {"non-string key", R"({"root":"r",1:2})", "key must be a string at line 1 column 13"},
      {"leading zero", R"({"context":07})", "context: invalid number at line 1 column 13"},
      {"positional too short", R"(["r"])",
       "invalid length 1, expected struct Body with 6 elements at line 1 column 5"},
      {"positional empty", "[ ]",
       "invalid length 0, expected struct Body with 6 elements at line 1 column 3"},
      {"positional too long", R"(["r",[],false,null,0,null,1])",
       "trailing characters at line 1 column 27"},
      {"positional trailing comma", R"(["r",[],])", "trailing comma at line 1 column 9"},
      {"positional nested", R"(["r",[["a",[1]]]])",
       "[1][0][1][0]: invalid type: integer `1`, expected a string at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_error(c.input), c.expected);
  }
  // Missing fields are Data errors, while an over-long positional array is a Syntax error,
  // matching its "trailing characters" text.
  auto data = read_json_text_as<Body>("{}");
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().is_data());
  auto syntax = read_json_text_as<Body>(R"(["r",[],false,null,0,null,1])");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().is_syntax());
}

TEST(JsonRecords, TrailingTextIsRefusedUnlessIgnored) {
  // In Ignore mode, trailing text is never examined, so even an unclosed object after the body is
  // accepted.
  EXPECT_EQ(body_error(R"({"root":"r","agents":[]} {"x")"), "ok");
  // The default trailing mode refuses any non-space byte after the value, reported at its column.
  auto strict = read_json_text_as<Body>(R"({"root":"r","agents":[]} x)");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(), "trailing characters at line 1 column 26");
}

struct Delta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
};
// Extra key names accepted for the field they are attached to in the spec below.
constexpr std::string_view kReasoningAliases[] = {"reasoning", "thinking"};
constexpr JsonFieldSpec kDeltaFields[] = {
    {"content", JsonFieldRule::Optional},
    {"reasoning_content", JsonFieldRule::Optional, kReasoningAliases},
};
constexpr JsonRecordSpec kDeltaSpec{"Delta", kDeltaFields};

// There are only two fields, so the index picks the member directly; both are read as strings.
void read_from_json(JsonValueReader& r, Delta& out) {
  r.read_record(kDeltaSpec, [&](std::size_t field, JsonValueReader& v) {
    (field == 0 ? out.content : out.reasoning) = v.read_string();
  });
}

TEST(JsonRecords, AliasesFillOneFieldAndCountAsDuplicates) {
  // The canonical key and each alias all fill the same member.
  for (std::string_view key : {"reasoning_content", "reasoning", "thinking"}) {
    auto d = read_json_text_as<Delta>("{\"" + std::string(key) + "\":\"r\"}");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reasoning, "r");
  }
  // An alias and the canonical key in one object collide. The error names the canonical key,
  // whichever spelling came second.
  auto text = read_json_text_as<Delta>(R"({"reasoning":"a","reasoning_content":"a"})");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "duplicate field `reasoning_content` at line 1 column 36");
  // Reading a parsed tree applies the same collision rule, only without a position.
  auto tree = read_json_value_as<Delta>(Json{{"thinking", "a"}, {"reasoning", "b"}});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().to_string(), "duplicate field `reasoning_content`");
}

TEST(JsonRecords, SingleFieldRecordSaysElement) {
  struct Steer {
    std::string message;
  };
  static constexpr JsonFieldSpec fields[] = {{"message", JsonFieldRule::Required}};
  static constexpr JsonRecordSpec spec{"SteerBody", fields};
  Steer steer;
  // An empty array gives the singular "1 element" for a one-field record.
  auto done = read_json_text("[]", [&](JsonValueReader& r) {
    r.read_record(spec, [&](std::size_t, JsonValueReader& v) { steer.message = v.read_string(); });
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "invalid length 0, expected struct SteerBody with 1 element at line 1 column 2");
}

TEST(JsonRecords, ShortArrayNamesThePositionOfTheMissingField) {
  // A defaulted field before a required one: the length named is where the required
  // field stands, as serde reports it, however few values were given.
  static constexpr JsonFieldSpec fields[] = {{"role", JsonFieldRule::Defaulted}, {"content", JsonFieldRule::Required}};
  static constexpr JsonRecordSpec spec{"Message", fields};
  // The callback only skips each value, so the test depends on `read_record`'s own length check
  // alone.
  auto read = [](JsonValueReader& r) { r.read_record(spec, [](std::size_t, JsonValueReader& v) { v.skip_value(); }); };
  auto text = read_json_text("[]", read);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "invalid length 1, expected struct Message with 2 elements at line 1 column 2");
  // The same length is reported when an already parsed empty array is read, without the position
  // suffix.
  auto tree = read_json_value(Json::array(), read);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().to_string(), "invalid length 1, expected struct Message with 2 elements");
}

TEST(JsonRecords, ReadingParsedValuesHasNoPosition) {
  // Without source text there is no line or column, only the path. An over-long positional array
  // here gets an explicit length error instead of the trailing-characters error that text reading
  // gives.
  const Case cases[] = {
      {"missing", R"({})", "missing field `root`"},
      {"wrong type", R"({"root":"r","agents":[{"id":true}]})",
       "agents[0].id: invalid type: boolean `true`, expected a string"},
      {"u32 range", R"({"root":"r","agents":[{"id":"a","budget":-1}]})",
       "agents[0].budget: invalid value: integer `-1`, expected u32"},
      {"record type", R"("x")", "invalid type: string \"x\", expected struct Body"},
      {"positional short", R"(["r"])", "invalid length 1, expected struct Body with 6 elements"},
      {"positional long", R"(["r",[],false,null,0,null,1])",
       "invalid length 7, expected fewer elements in array"},
      {"optional null", R"({"root":"r","agents":[],"spend":null})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json(c.input);
    ASSERT_TRUE(value);
    auto body = read_json_value_as<Body>(*value);
    EXPECT_EQ(body ? "ok" : body.error().to_string_with_location(), c.expected);
  }
  // Positional agents, integer spend and a kept array all read from a parsed tree as they do from
  // text.
  auto body = read_json_value_as<Body>(
      *parse_json(R"({"root":"r","agents":[["a",["b"],3]],"spend":1,"context":2,"extra":[1]})"));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->agents.at(0).depends_on, std::vector<std::string>{"b"});
  EXPECT_EQ(body->agents.at(0).budget, 3u);
  EXPECT_EQ(body->spend, 1.0);
  EXPECT_EQ(body->context, 2u);
  EXPECT_EQ(body->extra, Json::array({1}));
}

TEST(JsonRecords, MapsVariantsAndStandardTypes) {
  // Maps keep the last value of a repeated key, so "b" holds [3] and only two keys remain.
  auto maps = read_json_text_as<std::map<std::string, std::vector<std::int64_t>>>(
      R"({"b":[-1,2],"a":[],"b":[3]})");
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->at("b"), std::vector<std::int64_t>{3});
  EXPECT_EQ(maps->size(), 2u);

  // A map value's error path is its key.
  auto bad_map = read_json_text_as<std::map<std::string, std::uint32_t>>(R"({"k": "v"})");
  ASSERT_FALSE(bad_map);
  EXPECT_EQ(bad_map.error().to_string_with_location(),
            "k: invalid type: string \"v\", expected u32 at line 1 column 9");

  // The integer one above INT64_MAX parses as unsigned but is out of range for the signed target:
  // an invalid value, not an invalid type.
  auto i64 = read_json_text_as<std::int64_t>("9223372036854775808");
  ASSERT_FALSE(i64);
  EXPECT_EQ(i64.error().to_string(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");

  auto json = read_json_text_as<Json>(R"({"a":[1]})");
  ASSERT_TRUE(json);
  EXPECT_EQ(to_compact(*json), R"({"a":[1]})");

  static constexpr std::string_view variants[] = {"stdio", "http", "sse"};
  std::size_t picked = 99;
  // `read_variant` returns the index of the matching name within the given list.
  auto ok = read_json_text("\"http\"", [&](JsonValueReader& r) { picked = r.read_variant(variants); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(picked, 1u);
  // An unknown name lists every allowed name in order in the error.
  auto unknown =
      read_json_text("\"ws\"", [&](JsonValueReader& r) { picked = r.read_variant(variants); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "unknown variant `ws`, expected one of `stdio`, `http`, `sse` at line 1 column 4");
}

TEST(JsonRecords, KeptValuesObeyTheDepthLimit) {
  // The record is the first level; its kept value may open 126 more.
  const std::string prefix = R"({"root":"r","agents":[],"extra":)";
  // The prefix is 32 bytes. With 127 brackets the last one is byte 159, where the limit trips, and
  // the path has 126 "[0]" steps, one for each enclosing list.
  EXPECT_EQ(body_error(prefix + std::string(126, '[') + std::string(126, ']') + "}"), "ok");
  auto deep = read_json_text_as<Body>(prefix + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 159");
  std::string location = "extra";
  for (int i = 0; i < 126; ++i) location += "[0]";
  EXPECT_EQ(deep.error().location, location);
}

TEST(JsonRecords, CallbackThatReadsNothingSkipsTheValue) {
  auto done = read_json_text(R"({"root":"r","agents":[],"extra":{"a":[1,2]},"flag":true})",
                             [&](JsonValueReader& r) {
                               // The callback reads nothing, so every present field is skipped,
                               // and an object value is skipped without error.
                               r.read_record(kBodySpec, [](std::size_t, JsonValueReader&) {});
                             });
  EXPECT_TRUE(done);
}

struct Bound {
  std::string name;
  std::optional<std::uint32_t> limit;
  std::vector<std::string> tags;
  // Kept as is when the text has no `mode` key.
  std::string mode = "plain";
};

constexpr std::string_view kLimitAliases[] = {"max"};
// `json_member` binds a field spec to a member pointer; a member given no rule is Required, as the
// missing `name` row below shows. The last entry pairs a spec with its own reader so it can supply
// the expected text "a mode". List order sets the positional order.
constexpr auto kBound = json_record<Bound>("Bound", {
    json_member<&Bound::name>("name"),
    json_member<&Bound::limit>("limit", JsonFieldRule::Optional, kLimitAliases),
    json_member<&Bound::tags>("tags", JsonFieldRule::Defaulted),
    {{"mode", JsonFieldRule::Defaulted},
     [](JsonValueReader& v, Bound& o) { o.mode = v.read_string("a mode"); }},
});

// Summarises a read as name|limit or "-"|tag count|mode, or the error with its path.
std::string bound(std::string_view text) {
  Bound out;
  // `kBound.read` fills `out` through the members bound above, with no switch on field indices.
  auto done = read_json_text(text, [&](JsonValueReader& r) { kBound.read(r, out); });
  if (!done) return done.error().to_string_with_location();
  return out.name + "|" + (out.limit ? std::to_string(*out.limit) : "-") + "|" +
         std::to_string(out.tags.size()) + "|" + out.mode;
}

TEST(JsonRecords, FieldsBoundByNameFillTheirOwnMembers) {
  // In the positional row, the values follow the list order: name, limit, tags, mode.
  const Case cases[] = {
      {"all fields, any order", R"({"mode":"m","tags":["a","b"],"limit":3,"name":"n"})", "n|3|2|m"},
      {"defaults kept", R"({"name":"n"})", "n|-|0|plain"},
      {"alias fills the field", R"({"name":"n","max":4})", "n|4|0|plain"},
      {"alias and key are duplicates", R"({"name":"n","max":4,"limit":5})",
       "duplicate field `limit` at line 1 column 27"},
      {"positional form", R"(["n",7,[],"p"])", "n|7|0|p"},
      {"missing required", R"({"limit":1})", "missing field `name` at line 1 column 11"},
      {"field's own expected text", R"({"name":"n","mode":1})",
       "mode: invalid type: integer `1`, expected a mode at line 1 column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bound(c.input), c.expected);
  }
}

}  // namespace
}  // namespace morvaine::platform
