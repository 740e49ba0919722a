/*
 * Feeds JSON text to read_mcp_file and checks either the McpFile record it yields or the exact
 * error it reports. It also checks how sanitize_tool_name_part rewrites characters. read_ok is
 * shared by the accepting tests: when reading fails, it records a test failure carrying the parser
 * message and returns an empty McpFile. The cases cover every server member, the lenient shapes
 * the reader accepts, the wording and position of each rejection, and how non-ASCII text is
 * replaced.
 */
#include <gtest/gtest.h>

#include <functional>

#include "morvaine/mcp/config.hpp"

namespace morvaine::mcp {
namespace {

McpFile read_ok(std::string_view text) {
  auto file = read_mcp_file(text);
  EXPECT_TRUE(file) << text << ": " << (file ? "" : file.error().to_string());
  // An empty McpFile on failure lets each case's checks still run, and they then report what is
  // missing.
  return file ? *file : McpFile{};
}

TEST(McpFileRecords, ReadsEveryMemberOfAServer) {
  // The top-level "other" key and the server's "unknown" member are skipped without error, so
  // exactly one server comes back. "type" given as the one-key map {"sse": {}} picks the transport
  // just as a string would.
  const auto file = read_ok(R"({"other": 1, "mcpServers": {
    "gh": {"command": "npx", "args": ["-y", "srv"], "env": {"A": "1"}, "url": "https://x/mcp",
           "headers": {"X-Key": "v"}, "auth": {"CLIENT_ID": "id", "CLIENT_SECRET": "s", "scopes": ["a", "b"]},
           "disabledTools": ["t1"], "type": {"sse": {}}, "_meta": {"ideToolTitles": {"t2": "Tool Two"}},
           "envFile": ".env", "unknown": [1, {"x": null}]}}})");
  ASSERT_EQ(file.mcp_servers.size(), 1u);
  // envFile lands on RawServer itself, beside config, while every other member lands in
  // McpServerConfig.
  const RawServer& server = file.mcp_servers.at("gh");
  EXPECT_EQ(server.env_file, ".env");
  const McpServerConfig& c = server.config;
  EXPECT_EQ(c.command, "npx");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-y", "srv"}));
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(c.url, "https://x/mcp");
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"X-Key", "v"}}));
  // The auth keys are matched as written in upper case; the lower-case case in AcceptedShapes
  // shows that client_id is ignored.
  EXPECT_EQ(c.auth, (McpStaticAuth{"id", "s", {"a", "b"}}));
  EXPECT_EQ(c.disabled_tools, std::vector<std::string>{"t1"});
  EXPECT_EQ(c.transport, TransportKind::sse);
  ASSERT_TRUE(c.meta);
  EXPECT_EQ(c.meta->ide_tool_titles.at("t2"), "Tool Two");
}

TEST(McpFileRecords, AcceptedShapes) {
  struct Case {
    std::string_view name, text;
    std::function<void(const McpFile&)> check;
  };
  // "[]" and a file without "mcpServers" both give no servers, and an empty string is a valid
  // server name. A repeated server name keeps the later entry, and explicit nulls equal absent
  // members. "disabled_tools" and "transport" are aliases, and a variant map may hold null instead
  // of {}.
  const Case cases[] = {
      {"empty object", "{}", [](const McpFile& f) { EXPECT_TRUE(f.mcp_servers.empty()); }},
      {"empty array", "[]", [](const McpFile& f) { EXPECT_TRUE(f.mcp_servers.empty()); }},
      {"unnamed keys only", R"({"servers": {"a": {}}})", [](const McpFile& f) { EXPECT_TRUE(f.mcp_servers.empty()); }},
      {"empty server", R"({"mcpServers": {"": {}}})",
       [](const McpFile& f) { EXPECT_EQ(f.mcp_servers.at(""), RawServer{}); }},
      {"later name wins", R"({"mcpServers": {"a": {"command": "one"}, "a": {"command": "two"}}})",
       [](const McpFile& f) { EXPECT_EQ(f.mcp_servers.at("a").config.command, "two"); }},
      {"null optionals", R"({"mcpServers": {"a": {"type": null, "command": null, "auth": null, "_meta": null}}})",
       [](const McpFile& f) { EXPECT_EQ(f.mcp_servers.at("a"), RawServer{}); }},
      {"snake case alias", R"({"mcpServers": {"a": {"disabled_tools": ["x"]}}})",
       [](const McpFile& f) { EXPECT_EQ(f.mcp_servers.at("a").config.disabled_tools, std::vector<std::string>{"x"}); }},
      {"transport alias", R"({"mcpServers": {"a": {"transport": "http"}}})",
       [](const McpFile& f) { EXPECT_EQ(f.mcp_servers.at("a").config.transport, TransportKind::http); }},
      {"kind as map with null", R"({"mcpServers": {"a": {"type": {"stdio": null}}}})",
       [](const McpFile& f) { EXPECT_EQ(f.mcp_servers.at("a").config.transport, TransportKind::stdio); }},
      {"lower-case client id is skipped", R"({"mcpServers": {"a": {"auth": {"client_id": "x"}}}})",
       [](const McpFile& f) { EXPECT_EQ(f.mcp_servers.at("a").config.auth, McpStaticAuth{}); }},
      {"auth and meta as arrays", R"({"mcpServers": {"a": {"auth": ["id", null], "_meta": [{"t": "T"}]}}})",
       [](const McpFile& f) {
         // The array form of auth is positional: client id, then secret (null here becomes
         // nullopt), then scopes, which stay empty when left out.
         EXPECT_EQ(f.mcp_servers.at("a").config.auth, (McpStaticAuth{"id", std::nullopt, {}}));
         // The array form of _meta holds one element, read as the tool-title map.
         EXPECT_EQ(f.mcp_servers.at("a").config.meta->ide_tool_titles.at("t"), "T");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(read_ok(c.text));
  }
}

TEST(McpFileRecords, RejectedFilesNameTheFault) {
  struct Case {
    std::string_view text, message;
  };
  // "mcpServers" may not be null, though optional members may. Variant names are case-sensitive,
  // and a variant map needs exactly one key holding null or an empty map. An alias beside its main
  // name counts as a duplicate and is reported under the main name. An auth array takes at most 3
  // elements and a _meta array at most 1. One bad server fails the whole file.
  const Case cases[] = {
      {R"({"mcpServers": null})", "invalid type: null, expected a map"},
      {R"({"mcpServers": []})", "invalid type: sequence, expected a map"},
      {R"({"mcpServers": 3})", "invalid type: integer `3`, expected a map"},
      {R"({"mcpServers": {"a": []}})", "invalid type: sequence, expected struct RawServer"},
      {R"({"mcpServers": {"a": {"type": "HTTP"}}})", "unknown variant `HTTP`, expected one of `stdio`, `sse`, `http`"},
      {R"({"mcpServers": {"a": {"type": {"HTTP": null}}}})",
       "unknown variant `HTTP`, expected one of `stdio`, `sse`, `http`"},
      {R"({"mcpServers": {"a": {"type": {"sse": 5}}}})", "invalid type: integer `5`, expected unit"},
      {R"({"mcpServers": {"a": {"type": {"sse": {"x": 1}}}}})", "invalid type: map, expected unit"},
      {R"({"mcpServers": {"a": {"type": {}}}})", "invalid value: map, expected map with a single key"},
      {R"({"mcpServers": {"a": {"type": {"sse": null, "http": null}}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"mcpServers": {"a": {"type": 1}}})", "invalid type: integer `1`, expected string or map"},
      {R"({"mcpServers": {"a": {"args": null}}})", "invalid type: null, expected a sequence"},
      {R"({"mcpServers": {"a": {"env": {"A": 1}}}})", "invalid type: integer `1`, expected a string"},
      {R"({"mcpServers": {"a": {"disabledTools": [], "disabled_tools": []}}})", "duplicate field `disabledTools`"},
      {R"({"mcpServers": {"a": {"type": "sse", "transport": "sse"}}})", "duplicate field `type`"},
      {R"({"mcpServers": {"a": {"auth": null, "auth": null}}})", "duplicate field `auth`"},
      {R"({"mcpServers": {"a": {"auth": {"CLIENT_ID": null}}}})", "invalid type: null, expected a string"},
      {R"({"mcpServers": {"a": {"auth": 1}}})", "invalid type: integer `1`, expected struct McpStaticAuth"},
      {R"({"mcpServers": {"a": {"auth": ["a", "b", [], 4]}}})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"mcpServers": {"a": {"_meta": [{}, {}]}}})", "invalid length 2, expected 1 element in sequence"},
      {R"({"mcpServers": {"a": {"_meta": "x"}}})", "invalid type: string \"x\", expected struct McpServerMeta"},
      {R"({"mcpServers": {"ok": {}, "bad": {"command": 1}}})", "invalid type: integer `1`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct McpFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = read_mcp_file(c.text);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, c.message);
    // Every rejection must carry a nonzero line, the bare top-level 5 included.
    EXPECT_GT(file.error().line, 0u);
  }
}

TEST(McpFileRecords, ErrorCarriesItsPosition) {
  auto file = read_mcp_file("{\n  \"mcpServers\": {\"a\": {\"args\": [1]}}\n}");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "invalid type: integer `1`, expected a string at line 2 column 33");
}

TEST(SanitizeToolNamePart, KeepsLettersDigitsAndHyphensOnly) {
  struct Case {
    std::string_view in, out;
  };
  // Each character outside ASCII letters, digits, "-" and "_" becomes one "_", counted per encoded
  // character rather than per byte. The two-byte letter and the four-byte emoji each give a single
  // "_".
  const Case cases[] = {
      {"my.server", "my_server"},
      {"a b/c", "a_b_c"},
      {"\xC3\xBC" "ber", "_ber"},  // a two-byte letter becomes one "_"
      {"\xF0\x9F\x98\x80x", "_x"},
      {"Abc-09_x", "Abc-09_x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_tool_name_part(c.in), c.out);
  }
}

}  // namespace
}  // namespace morvaine::mcp
