// Loading a workspace root's MCP configuration: the four files and their order, env
// files, variable expansion, the connectability checks, the warning for a broken file,
// and the user's list of switched-off servers.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp_test_support.hpp"
#include "morvaine/mcp/config_loader.hpp"
#include "morvaine/mcp/connect.hpp"
#include "morvaine/mcp/server_prefs.hpp"
#include "morvaine/testing/files.hpp"
#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

namespace fs = std::filesystem;
using morvaine::testing::LogCapture;
using morvaine::testing::ScopedEnv;
using morvaine::testing::TempDir;

using morvaine::testing::read_file;
using morvaine::testing::write_file;

// ---------------------------------------------------------------------------------------
// Files and merging

TEST(LoadMcpConfig, FourFilesInOrderWithEnvFilesAndExpansion) {
  // The home and the root are separate temporary folders so each can hold its own .cursor and
  // .morvaine file, and load_mcp_config takes both paths rather than reading the real home.
  TempDir home{"mcp-home"};
  TempDir root{"mcp-root"};
  ScopedEnv env;
  // The daemon-side variable is also named in the server's env below, to show the server's value
  // wins; the two token variables are set so that seeing them unexpanded proves expansion refuses
  // them, not that they were missing.
  env.set("MORVAINE_TEST_FROM_DAEMON", "daemon-value");
  env.set("VELKOR_MODELS_TOKEN", "model-secret");
  env.set("MORVAINE_GATEWAY_TOKEN", "gateway-secret");
  // Exactly one warning is expected on this logger, from the broken home .morvaine file.
  LogCapture log{"morvaine_mcp_client::config"};

  // Home, .cursor: four servers, three of them named again later.
  write_file(home.path() / ".cursor/mcp.json", R"({"mcpServers":{
      "only-home-cursor": {"command": "a"},
      "replaced-whole": {"url": "https://home/mcp", "headers": {"X-Home": "1"}},
      "root-wins": {"command": "home-cursor"},
      "from-home-envfile": {"command": "srv", "envFile": "vars.env", "env": {"KEPT": "configured"}}}})");
  // Home, .morvaine: broken (a server's member of the wrong type): nothing of it counts.
  write_file(home.path() / ".morvaine/mcp.json", R"({"mcpServers":{
      "from-broken-file": {"command": "x"}, "bad": {"args": "sk-live-123"}}})");
  // Root, .cursor: the entry replaces the home's whole, its headers gone.
  write_file(root.path() / ".cursor/mcp.json", R"({"mcpServers":{
      "replaced-whole": {"type": "sse", "url": "https://root/sse"},
      "root-wins": {"command": "root-cursor"}}})");
  // Root, .morvaine: wins over every other file; expansion of every field that expands.
  write_file(root.path() / ".morvaine/mcp.json", R"({"mcpServers":{
      "root-wins": {
        "command": "${workspaceFolder}${/}bin${pathSeparator}srv",
        "args": ["${userHome}", "${env:userHome}", "${workspaceFolderBasename}", "${REF}", "${MORVAINE_TEST_FROM_DAEMON}",
                 "${VELKOR_MODELS_TOKEN}", "${env:MORVAINE_GATEWAY_TOKEN}", "${secret:api}", "${nowhere}"],
        "url": "http://x/${LOCAL}",
        "headers": {"Authorization": "Bearer ${secret:token}", "X-${LOCAL}": "${LOCAL}"},
        "env": {"LOCAL": "local", "REF": "${userHome}", "userHome": "never wins",
                "MORVAINE_TEST_FROM_DAEMON": "server-value", "SELF": "${LOCAL}"},
        "disabledTools": ["${LOCAL}"]}}})");
  // The env file covers the parser's cases: the comment line is skipped, export and the spaces
  // around key and '=' are trimmed, the quotes are removed, the line without '=' is dropped, and
  // only the first '=' splits, so A gets "b=c".
  write_file(root.path() / "vars.env",
             "# comment\nexport  KEY = 'quoted value' \nKEPT=from file\nno equals sign\nA=b=c\n");

  // Later files win per server name; the loaded result iterates in name order, as the expected
  // list shows.
  const auto servers = load_mcp_config(root.path(), home.path());

  std::vector<std::string> names;
  for (const auto& [name, config] : servers) names.push_back(name);
  // from-broken-file is absent: one invalid member makes the whole file count for nothing, not
  // just its bad entry.
  EXPECT_EQ(names, (std::vector<std::string>{"from-home-envfile", "only-home-cursor", "replaced-whole", "root-wins"}));
  EXPECT_EQ(log.lines().size(), 1u);

  // The root .cursor entry replaces the home one whole, so nothing merges: the home headers vanish
  // and "type": "sse" becomes TransportKind::sse.
  const McpServerConfig& replaced = servers.at("replaced-whole");
  EXPECT_EQ(replaced.url, "https://root/sse");
  EXPECT_EQ(replaced.transport, TransportKind::sse);
  EXPECT_TRUE(replaced.headers.empty());

  // A relative envFile of a home entry is read from the root being loaded; the
  // configured env wins over the file.
  EXPECT_EQ(servers.at("from-home-envfile").env,
            (std::map<std::string, std::string>{{"A", "b=c"}, {"KEPT", "configured"}, {"KEY", "quoted value"}}));

  const McpServerConfig& c = servers.at("root-wins");
  const std::string home_text = home.path().string();
  const std::string root_text = root.path().string();
  // ${workspaceFolder} gives the root, and ${/} and ${pathSeparator} both give "/" here, so the
  // command becomes root + "/bin/srv".
  EXPECT_EQ(c.command, root_text + "/bin/srv");
  // In args, ${userHome} and ${env:userHome} both reach the builtin. ${REF} gives the env value as
  // written, not its expansion. The server's own entry beats the process variable. Token names,
  // ${secret:…} and the unknown ${nowhere} stay literal.
  EXPECT_EQ(c.args, (std::vector<std::string>{
                        home_text, home_text, root.path().filename().string(),
                        "${userHome}",  // the env table holds values as written
                        "server-value",  // the server's env before the daemon's
                        "${VELKOR_MODELS_TOKEN}", "${env:MORVAINE_GATEWAY_TOKEN}", "${secret:api}", "${nowhere}"}));
  EXPECT_EQ(c.url, "http://x/local");
  // Header values expand but header names do not, and the ${secret:token} reference is left for
  // later resolution.
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer ${secret:token}"},
                                                           {"X-${LOCAL}", "local"}}));
  // Values inside env are expanded themselves: REF becomes the home path and SELF takes LOCAL's
  // value.
  EXPECT_EQ(c.env.at("REF"), home_text);
  EXPECT_EQ(c.env.at("SELF"), "local");
  // disabledTools is not an expanded field.
  EXPECT_EQ(c.disabled_tools, std::vector<std::string>{"${LOCAL}"});
  // The unexpanded ${secret:…} references left in args and headers are what make this true;
  // replaced has none.
  EXPECT_TRUE(has_secret_reference(c));
  EXPECT_FALSE(has_secret_reference(replaced));
}

TEST(LoadMcpConfig, BrokenFilesWarnWithoutTheirStringValues) {
  struct Case {
    std::string name, text;
    std::size_t warnings;
  };
  // Only the empty object is valid, yielding no servers and no warning; every other case is
  // rejected whole. The string values are chosen so the check below can prove the warning never
  // echoes them.
  const std::vector<Case> cases = {
      {"empty object", "{}", 0},
      {"syntax error", R"({"mcpServers": {"a": {"command": "x"},}})", 1},
      {"wrong type holding a secret", R"({"mcpServers": {"a": {"env": {"TOKEN": ["sk-live-123"]}, "args": "sk-live-456"}}})", 1},
      {"unknown transport", R"({"mcpServers": {"a": {"command": "x", "transport": "sk-live-789"}}})", 1},
      {"trailing text", R"({"mcpServers": {}} "sk-live-000")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log{"morvaine_mcp_client::config"};
    EXPECT_TRUE(parse_mcp_file(c.text).empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.warnings);
    for (const auto& line : lines) {
      // The warning has a fixed prefix; whatever follows it must come from the parser, not from
      // the file's values.
      EXPECT_TRUE(line.starts_with("warning mcp: ignoring unparseable config: ")) << line;
      EXPECT_EQ(line.find("sk-live"), std::string::npos) << line;
    }
  }
}

TEST(LoadMcpConfig, WithoutAHomeOnlyTheRootCountsAndAFolderIsNoFile) {
  TempDir root{"mcp-root"};
  write_file(root.path() / ".cursor/mcp.json", R"({"mcpServers":{"s":{"command":"${userHome}x"}}})");
  fs::create_directories(root.path() / ".morvaine/mcp.json");  // not a file: passed over
  ScopedEnv env;
  // With both HOME and USERPROFILE unset, no home directory can be found.
  env.set("HOME", nullptr);
  env.set("USERPROFILE", nullptr);
  EXPECT_EQ(home_directory(), std::nullopt);
  // With no home, only the root's two locations are listed; the directory at one of them is still
  // listed and is passed over only when loading.
  EXPECT_EQ(mcp_config_files(root.path(), std::nullopt).size(), 2u);
  // With no home, ${userHome} expands to the empty string, so "${userHome}x" becomes "x".
  EXPECT_EQ(load_mcp_config(root.path()).at("s").command, "x");
  // Presence decides, not content: an empty USERPROFILE yields an empty path rather than nullopt.
  env.set("USERPROFILE", "");  // set counts, whatever its value
  EXPECT_EQ(home_directory(), fs::path(""));
}

// ---------------------------------------------------------------------------------------
// Expansion and env files

TEST(ExpandConfigVars, References) {
  ScopedEnv env{"MORVAINE_TEST_PROCESS", "proc"};
  const VariableTable builtins = builtin_variables("/work/space", fs::path("/home/u"));
  // The table shadows the process variable of the same name. HELD checks that a substituted value
  // is not expanded again. The empty key lets "${}" resolve.
  const VariableTable table = {{"A", "a-value"}, {"MORVAINE_TEST_PROCESS", "table"}, {"HELD", "${A}"}, {"", "empty"}};
  struct Case {
    std::string value, expanded;
  };
  // Traces: in "$${A}" the lone '$' is kept and ${A} expands, giving "$a-value". In "${a${A}}" the
  // name runs to the first '}', so "a${A" is unknown and is kept with the trailing '}'.
  // Unterminated "${" is kept as is. The env: prefix reaches builtins but does not unlock secret:.
  const std::vector<Case> cases = {
      {"${userHome}${/}${pathSeparator}", "/home/u//"},
      {"${workspaceFolder}:${workspaceFolderBasename}", "/work/space:space"},
      {"${env:userHome}", "/home/u"},
      {"${MORVAINE_TEST_PROCESS}", "table"},
      {"${HELD}", "${A}"},
      {"${secret:x}${secret:}${env:secret:x}", "${secret:x}${secret:}${env:secret:x}"},
      {"${nowhere}${}", "${nowhere}empty"},
      {"a${ b", "a${ b"},
      {"end$", "end$"},
      {"end${", "end${"},
      {"$${A}", "$a-value"},
      {"${a${A}}", "${a${A}}"},
      {"\xc3\xa9${A}\xe2\x82\xac${caf\xc3\xa9}", "\xc3\xa9" "a-value\xe2\x82\xac${caf\xc3\xa9}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_config_vars(c.value, builtins, table), c.expanded) << c.value;
  // With an empty table, the process environment is the fallback.
  EXPECT_EQ(expand_config_vars("${MORVAINE_TEST_PROCESS}", builtins, {}), "proc");
  // The basename of "/" is "/" itself, and a missing home makes userHome empty.
  EXPECT_EQ(builtin_variables("/", std::nullopt).at("workspaceFolderBasename"), "/");
  EXPECT_EQ(builtin_variables("/", std::nullopt).at("userHome"), "");
}

TEST(ExpandConfigVars, DaemonTokensAreNeverExpanded) {
  ScopedEnv env;
  env.set("VELKOR_MODELS_TOKEN", "model-secret");
  env.set("MORVAINE_GATEWAY_TOKEN", "gateway-secret");
  for (const char* value : {"${VELKOR_MODELS_TOKEN}", "${env:MORVAINE_GATEWAY_TOKEN}"}) {
    // Both the bare and the env: form stay as written, even though the variables are set and both
    // tables are empty.
    EXPECT_EQ(expand_config_vars(value, {}, {}), value);
  }
}

TEST(ParseEnvFile, Lines) {
  // Trace: CRLF is stripped; indented comments and blank lines are skipped; only the outer quotes
  // go, so C='x'y' gives x'y; '#' after a value is kept; "=k" gives an empty key; "junk" is
  // dropped; the later A=2 wins; a lone quote in G=' is kept.
  EXPECT_EQ(parse_env_file("A=1\r\n  # note\n\nexport B = \"two words\"\nC='x'y'\nD=\"\"\nE=v # not a comment\n=k\nF=\n"
                           "junk\nA=2\nG='"),
            (VariableTable{{"A", "2"}, {"B", "two words"}, {"C", "x'y"}, {"D", ""}, {"E", "v # not a comment"},
                           {"", "k"}, {"F", ""}, {"G", "'"}}));
}

// ---------------------------------------------------------------------------------------
// Connectability

TEST(ValidateServerConfig, RefusalTexts) {
  struct Case {
    std::string name;
    std::optional<TransportKind> transport;
    std::optional<std::string> command, url;
    std::string outcome;
  };
  const std::string no_command = "invalid config: command is required";
  const std::string no_url = "invalid config: a valid http(s) url is required for remote servers";
  const std::vector<Case> cases = {
      {"stdio", std::nullopt, "npx", std::nullopt, "ok"},
      {"url without kind is remote", std::nullopt, std::nullopt, "https://x/any/path", "ok"},
      {"bare scheme passes", TransportKind::http, std::nullopt, "https://", "ok"},
      {"sse with url", TransportKind::sse, std::nullopt, "http://x/sse", "ok"},
      {"stdio kind with only a url", TransportKind::stdio, std::nullopt, "https://x", no_command},
      {"command of spaces", std::nullopt, " \t ", std::nullopt, no_command},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, no_command},
      {"capital scheme", TransportKind::http, std::nullopt, "HTTPS://x", no_url},
      {"other scheme", std::nullopt, "cmd", "ftp://x", no_url},
      {"remote kind without url", TransportKind::sse, "cmd", std::nullopt, no_url},
  };
  for (const auto& c : cases) {
    McpServerConfig config;
    config.transport = c.transport;
    config.command = c.command;
    config.url = c.url;
    const auto valid = validate_server_config(config);
    // The error is compared by its full rendered text, so wording changes break this.
    EXPECT_EQ(valid ? "ok" : valid.error().to_string(), c.outcome) << c.name;
  }
}

// A configuration loaded from a file reaches a stdio server's environment expanded,
// and the daemon's two tokens reach it neither through expansion nor by inheritance.
TEST(LoadMcpConfig, StdioServerSeesTheConfiguredVariablesButNotTheDaemonTokens) {
  TempDir home{"mcp-home"};
  TempDir root{"mcp-root"};
  ScopedEnv env;
  env.set("VELKOR_MODELS_TOKEN", "model-secret");
  env.set("MORVAINE_GATEWAY_TOKEN", "gateway-secret");
  // The server is a scripted Python peer. WHERE should expand to the root's basename, while LEAK's
  // reference to a daemon token must stay literal.
  write_file(root.path() / ".morvaine/mcp.json",
             R"({"mcpServers":{"s":{"command":")" + testing::python_program() + R"(","args":["-u",")" +
                 (fs::path(MORVAINE_TEST_DATA_DIR) / "scripted_mcp_server.py").string() + R"("],
                 "envFile":".env","env":{"WHERE":"${workspaceFolderBasename}","LEAK":"${VELKOR_MODELS_TOKEN}"}}}})");
  write_file(root.path() / ".env", "FROM_FILE=yes\n");
  const auto config = load_mcp_config(root.path(), home.path()).at("s");

  platform::Runtime runtime{1, 1};
  // The coroutine connects and sends the "environ" request; the reply's "env" object is what the
  // child process actually received.
  auto environ = morvaine::testing::run_on(runtime.executor_at(0), [&]() -> boost::asio::awaitable<McpResult<Json>> {
    auto connecting = McpClient::connect("s", config, root.path());
    auto client = co_await std::move(connecting);
    if (!client) co_return client.error();
    auto asking = (*client)->request("environ");
    co_return co_await std::move(asking);
  }());
  ASSERT_TRUE(environ) << environ.error();
  const Json& seen = (*environ)["env"];
  EXPECT_EQ(seen.value("WHERE", ""), root.path().filename().string());
  EXPECT_EQ(seen.value("FROM_FILE", ""), "yes");
  EXPECT_EQ(seen.value("LEAK", ""), "${VELKOR_MODELS_TOKEN}");
  // The tokens are set in this process, so their absence shows the child does not inherit them
  // either.
  EXPECT_FALSE(seen.contains("VELKOR_MODELS_TOKEN"));
  EXPECT_FALSE(seen.contains("MORVAINE_GATEWAY_TOKEN"));
}

// ---------------------------------------------------------------------------------------
// Server preferences

TEST(ServerPrefs, ChangesKeepOrderAndTheWrittenForm) {
  TempDir home{"mcp-prefs"};
  // Pointing HOME at a temporary folder makes server_prefs_path resolve inside it.
  ScopedEnv env{"HOME", home.path().c_str()};
  const fs::path file = home.path() / ".morvaine/mcp-servers.json";
  EXPECT_EQ(server_prefs_path(), file);
  EXPECT_EQ(load_server_prefs(), ServerPrefs{});

  // Enabling a server that is not listed still writes the file (and its folder).
  EXPECT_EQ(set_server_disabled("a", false), std::nullopt);
  // The written form is exact: two-space indent and no trailing newline.
  EXPECT_EQ(read_file(file), "{\n  \"disabled\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* name : {"a", "b", "a", "a"}) EXPECT_EQ(set_server_disabled(name, true), std::nullopt);
  // Trace a, b, a, a: [a], then [a,b], then re-disabling a moves it to the end as [b,a], then
  // [b,a] stays, with no duplicates.
  EXPECT_EQ(read_file(file), "{\n  \"disabled\": [\n    \"b\",\n    \"a\"\n  ]\n}");

  // A hand-written list naming a server twice, with another member that is not kept.
  write_file(file, R"({"disabled": ["x", "b", "x"], "other": 1})");
  // Loading keeps a hand-written list as it stands, duplicates included, and ignores the unknown
  // member.
  EXPECT_EQ(load_server_prefs().disabled, (std::vector<std::string>{"x", "b", "x"}));
  EXPECT_EQ(set_server_disabled("x", true), std::nullopt);
  // Disabling x drops every copy and appends one, so the list becomes [b,x]; the unknown member is
  // not written back.
  EXPECT_EQ(read_file(file), "{\n  \"disabled\": [\n    \"b\",\n    \"x\"\n  ]\n}");
  EXPECT_EQ(set_server_disabled("x", false), std::nullopt);
  EXPECT_EQ(load_server_prefs().disabled, std::vector<std::string>{"b"});

  for (const char* text : {"{}", "not json", "{\"disabled\": [1]}"}) {
    write_file(file, text);
    // An empty object, text that is not JSON and a wrongly typed element all load as empty prefs.
    EXPECT_EQ(load_server_prefs(), ServerPrefs{}) << text;
  }
  // A folder where the file should be: the write fails with the system's text.
  fs::remove(file);
  fs::create_directories(file / "x");
  // With a directory in the file's place, the write fails and returns the error text instead of
  // nullopt.
  EXPECT_TRUE(set_server_disabled("a", true).has_value());
}

TEST(ServerPrefs, ConcurrentChangesAreNotLost) {
  TempDir home{"mcp-prefs"};
  const fs::path file = home.path() / ".morvaine/mcp-servers.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&file, t] {
      // Eight threads with ten distinct names each use the explicit-path overload, so no HOME is
      // needed; each call reads, changes and writes the shared file.
      for (int i = 0; i < 10; ++i) set_server_disabled(file, "s" + std::to_string(t * 10 + i), true);
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 × 10 = 80 names: any overlapping read-modify-write would have lost some.
  EXPECT_EQ(load_server_prefs(file).disabled.size(), 80u);
  // Nothing but the file is left behind in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

TEST(ServerPrefs, WithoutAHomeNothingIsWritten) {
  ScopedEnv env;
  env.set("HOME", nullptr);
  env.set("USERPROFILE", nullptr);
  EXPECT_EQ(server_prefs_path(), std::nullopt);
  // With no home, disabling writes nothing yet still reports success, and loading gives empty
  // prefs.
  EXPECT_EQ(set_server_disabled("a", true), std::nullopt);
  EXPECT_EQ(load_server_prefs(), ServerPrefs{});
}

}  // namespace
}  // namespace morvaine::mcp
