/*
 * Checks how token sets, token files and token-endpoint replies turn into JSON and back, and when
 * a sign-in counts as about to expire. Writing puts fields in a fixed order and leaves out absent
 * optional ones. Reading accepts defaults, nulls, unknown keys and a positional array form, and
 * refuses bad input with exact parser messages. The expiry and response tests pin the wall clock
 * through `clock_at`, so "now" is a known number of seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "morvaine/mcp/tokens.hpp"
#include "morvaine/platform/time.hpp"

namespace morvaine::mcp {
namespace {

//! Pins the wall clock to `seconds` after the epoch.
platform::ScopedUtcClock clock_at(std::int64_t seconds) {
  // The lambda captures `seconds` by value, so it stays valid after this function returns; callers
  // keep the returned object in a local for the whole test.
  return platform::ScopedUtcClock([seconds] { return platform::UtcTime(std::chrono::seconds(seconds)); });
}

TEST(TokenSetJson, WritesFieldsInOrderAndLeavesAbsentOnesOut) {
  TokenSet minimal;
  minimal.access_token = "a";
  // Absent optionals (refresh token, expiry, client secret) are omitted, while empty strings and
  // the empty scope list are still written.
  EXPECT_EQ(to_json_text(minimal),
            R"({"access_token":"a","token_type":"","client":{"client_id":""},"token_endpoint":"","scopes":[]})");

  // UINT64_MAX and an embedded quote check that the largest expiry is written as a full integer
  // and that strings are escaped.
  TokenSet full{"at\"1", "rt", UINT64_MAX, "Bearer", {"cid", "sec"}, "https://as/token", {"read", "write"}};
  const std::string text = to_json_text(full);
  EXPECT_EQ(text,
            R"({"access_token":"at\"1","refresh_token":"rt","expires_at":18446744073709551615,"token_type":"Bearer",)"
            R"("client":{"client_id":"cid","client_secret":"sec"},"token_endpoint":"https://as/token",)"
            R"("scopes":["read","write"]})");
  // Whatever is written must read back equal, for both the sparsest and the fullest set.
  for (const TokenSet& tokens : {minimal, full}) {
    auto back = read_token_set(to_json_text(tokens));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tokens);
  }
}

TEST(TokenSetJson, ReaderAcceptsDefaultsNullsAndArrays) {
  // The unknown key "other" and the trailing space are accepted; every field not given takes its
  // default.
  auto only_token = read_token_set(R"({"access_token":"x","other":[1]} )");
  ASSERT_TRUE(only_token);
  EXPECT_EQ(*only_token, (TokenSet{"x", std::nullopt, std::nullopt, "", {"", std::nullopt}, "", {}}));

  auto nulls = read_token_set(R"({"access_token":"x","refresh_token":null,"client":{"client_id":"c","client_secret":null}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->refresh_token);
  EXPECT_FALSE(nulls->client.client_secret);

  // The array form is positional in field order, and a short array is filled with defaults: here
  // index 2 gives expires_at 5 and index 4 gives the client, itself as an array.
  auto array = read_token_set(R"(["x"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->access_token, "x");
  auto array_client = read_token_set(R"(["x", null, 5, "Bearer", ["c"]])");
  ASSERT_TRUE(array_client);
  EXPECT_EQ(array_client->expires_at, 5u);
  EXPECT_EQ(array_client->client.client_id, "c");
}

TEST(TokenSetJson, ReaderRefusals) {
  struct Case {
    std::string_view text, message;
  };
  // 18446744073709551616 is one past the u64 maximum, so it is read as a floating point number and
  // refused as a type. An empty array is refused even though a one-element array is accepted.
  const Case cases[] = {
      {R"({"token_type":"b"})", "missing field `access_token`"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
      {R"({"access_token":"a","expires_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"a","expires_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"a","expires_at":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"access_token":"a","client":null})", "invalid type: null, expected struct ClientCredentials"},
      {R"({"access_token":"a","client":{}})", "missing field `client_id`"},
      {R"({"access_token":"a","token_type":null})", "invalid type: null, expected a string"},
      {R"({"access_token":"a","scopes":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"([])", "invalid length 0, expected struct TokenSet with 7 elements"},
      {R"(["a",null,null,"","c"])", "invalid type: string \"c\", expected struct ClientCredentials"},
      {R"(true)", "invalid type: boolean `true`, expected struct TokenSet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = read_token_set(c.text);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message, c.message);
  }
  // The full text adds the position: the object ends at column 20, the space is column 21 and "x"
  // is column 22.
  auto trailing = read_token_set(R"({"access_token":"a"} x)");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 1 column 22");
}

TEST(TokenFileJson, ReadsAllServersOrNone) {
  // The "version" key is ignored, and both servers' sets are read.
  auto file = read_token_file(R"({"tokens":{"a":{"access_token":"1"},"b":{"access_token":"2"}},"version":3})");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->tokens.size(), 2u);
  EXPECT_EQ(file->tokens.at("b").access_token, "2");

  // An empty object, an empty array and an empty "tokens" map all mean no sign-ins rather than an
  // error.
  for (std::string_view empty : {"{}", "[]", R"({"tokens":{}})"}) {
    auto none = read_token_file(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->tokens.empty());
  }

  // A single bad server entry fails the whole file, so no partial map is returned.
  auto broken = read_token_file(R"({"tokens":{"a":{"access_token":"1"},"b":{"token_type":"x"}}})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "missing field `access_token`");
  auto not_map = read_token_file(R"({"tokens":[]})");
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().message, "invalid type: sequence, expected a map");
}

TEST(TokenSetExpiry, DueWithinSixtySecondsOrLater) {
  // Now is 1,000,000. A set without expires_at never expires soon. 1,000,060, exactly 60 seconds
  // ahead, is soon and 1,000,061 is not; past times and 0 are soon.
  const auto clock = clock_at(1'000'000);
  TokenSet tokens;
  EXPECT_FALSE(TokenSet::expires_soon(tokens));
  struct Case {
    std::uint64_t expires_at;
    bool soon;
  };
  for (const Case c : {Case{1'000'060, true}, Case{1'000'061, false}, Case{999'000, true}, Case{0, true}}) {
    tokens.expires_at = c.expires_at;
    EXPECT_EQ(TokenSet::expires_soon(tokens), c.soon) << c.expires_at;
  }
}

TEST(TokenSetFromResponse, FillsFromTheReplyAndTheCaller) {
  const auto clock = clock_at(500);
  const ClientCredentials client{"cid", "sec"};

  // With no refresh token from the caller or the reply and no lifetime, expires_at stays absent
  // and token_type defaults to "Bearer".
  const auto first = TokenSet::from_response(TokenResponse{"at", std::nullopt, std::nullopt, std::nullopt},
                                             std::nullopt, client, "https://as/token", {"s"});
  EXPECT_EQ(first, (TokenSet{"at", std::nullopt, std::nullopt, "Bearer", client, "https://as/token", {"s"}}));

  // The reply has no refresh token, so the caller's one is kept. The expiry is the clock plus the
  // lifetime, 500 + 3600 = 4100, and the reply's lowercase token_type is kept as sent.
  const auto kept = TokenSet::from_response(TokenResponse{"at2", std::nullopt, 3600, "bearer"}, "old-rt", client,
                                            "https://as/token", {});
  EXPECT_EQ(kept.refresh_token, "old-rt");
  EXPECT_EQ(kept.expires_at, 4100u);
  EXPECT_EQ(kept.token_type, "bearer");

  // A refresh token in the reply replaces the caller's, and a lifetime of 0 makes the expiry now,
  // 500.
  const auto replaced =
      TokenSet::from_response(TokenResponse{"at3", "new-rt", 0, std::nullopt}, "old-rt", client, "e", {});
  EXPECT_EQ(replaced.refresh_token, "new-rt");
  EXPECT_EQ(replaced.expires_at, 500u);

  // A lifetime beyond what the clock can count is not an expiry in the past.
  const auto forever =
      TokenSet::from_response(TokenResponse{"at4", std::nullopt, UINT64_MAX, std::nullopt}, std::nullopt, client, "e", {});
  // 500 + UINT64_MAX would overflow; the result is held at UINT64_MAX instead of wrapping.
  EXPECT_EQ(forever.expires_at, UINT64_MAX);
  EXPECT_FALSE(TokenSet::expires_soon(forever));
}

TEST(TokenResponseJson, ReadsByNameOnly) {
  // "scope" is ignored, a null expires_in becomes absent, and an empty access token is accepted.
  auto reply = platform::read_json_text_as<TokenResponse>(
      R"( {"access_token":"","expires_in":null,"scope":"x","token_type":"Bearer"} )");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (TokenResponse{"", std::nullopt, std::nullopt, "Bearer"}));
  struct Case {
    std::string_view text, message;
  };
  // 6e1 is reported as floating point 60.0. Unlike TokenSet, a TokenResponse has no array form.
  const Case cases[] = {
      {R"({"access_token":null})", "invalid type: null, expected a string"},
      {R"({"token_type":"x"})", "missing field `access_token`"},
      {R"({"access_token":"a","expires_in":"60"})", "invalid type: string \"60\", expected u64"},
      {R"({"access_token":"a","expires_in":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"access_token":"a","expires_in":6e1})", "invalid type: floating point `60.0`, expected u64"},
      {R"(["a"])", "invalid type: sequence, expected struct TokenResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bad = platform::read_json_text_as<TokenResponse>(c.text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, c.message);
  }
}

}  // namespace
}  // namespace morvaine::mcp
