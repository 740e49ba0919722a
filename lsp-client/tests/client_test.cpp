// The language-server client, manager and tools against the scripted stand-in server
// (tests/support/lsp/standin.py), which answers to every server's name here.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "morvaine/lsp/tools.hpp"
#include "morvaine/lsp/uri.hpp"
#include "morvaine/testing/lsp_fixture.hpp"

namespace morvaine::lsp::testing {
namespace {

using tool_host::ToolResult;

//! Limits short enough that failing paths end quickly, long enough for a loaded machine.
LspLimits quick_limits() {
  // The minute-long timeouts mean only tests that shorten them see time-outs. The short quiet
  // period keeps diagnostics waits after a sync brief.
  LspLimits limits;
  limits.request_timeout = std::chrono::seconds(60);
  limits.initialize_timeout = std::chrono::seconds(60);
  limits.quiet_period = std::chrono::milliseconds(50);
  return limits;
}

// The coroutine helpers below take their arguments by value, so each coroutine frame owns them
// while run_on drives it to completion.
boost::asio::awaitable<LspResult<std::shared_ptr<LspClient>>> start(std::string language, fs::path root,
                                                                    LspLimits limits = quick_limits()) {
  co_return co_await LspClient::start(std::move(language), std::move(root), limits);
}

boost::asio::awaitable<LspResult<std::shared_ptr<LspClient>>> get(LspManager& manager, std::string language,
                                                                  fs::path root) {
  co_return co_await manager.get_or_start(std::move(language), std::move(root));
}

boost::asio::awaitable<LspResult<Json>> ask(std::shared_ptr<LspClient> client, std::string method, Json params) {
  co_return co_await client->request(method, std::move(params));
}

boost::asio::awaitable<LspResult<void>> sync(std::shared_ptr<LspClient> client, std::string uri, std::string text) {
  co_return co_await client->sync_document(std::move(uri), std::move(text));
}

boost::asio::awaitable<std::optional<std::vector<Json>>> wait_report(std::shared_ptr<LspClient> client,
                                                                    std::string uri,
                                                                    std::chrono::milliseconds limit) {
  co_return co_await client->wait_for_diagnostics(std::move(uri), limit);
}

// Builds textDocument/position params. The line and character are zero-based, as LSP counts them.
Json position_params(const std::string& uri, int line, int character) {
  return Json{{"textDocument", {{"uri", uri}}}, {"position", {{"line", line}, {"character", character}}}};
}

// Adds start, shutdown and sync-then-wait helpers on top of LspTest's runtime, temporary roots and
// records of what the scripted server received.
class LspClientTest : public LspTest {
 protected:
  // On failure this records a failed expectation with the error text and returns nullptr, so
  // callers follow it with ASSERT_TRUE(client).
  std::shared_ptr<LspClient> started(std::string language, fs::path root, LspLimits limits = quick_limits()) {
    auto client = run_on(runtime_, start(std::move(language), std::move(root), limits));
    EXPECT_TRUE(client) << (client ? "" : client.error().text);
    return client ? *client : nullptr;
  }
  void finish(const std::shared_ptr<LspClient>& client) { run_on(runtime_, client->shutdown()); }
  //! Hands the server a document's text and waits (a minute at most) for its report.
  std::optional<std::vector<Json>> report_on(const std::shared_ptr<LspClient>& client, const std::string& uri,
                                             std::string text) {
    // The sync must succeed before the wait. Otherwise the wait could only time out after its full
    // minute.
    EXPECT_TRUE(run_on(runtime_, sync(client, uri, std::move(text))));
    return run_on(runtime_, wait_report(client, uri, std::chrono::seconds(60)));
  }
};

// --------------------------------------------------------------------------------------
// Start and handshake

TEST_F(LspClientTest, StartsInTheRootWithoutSecretsAndShakesHands) {
  // The two token variables must be removed from the server's environment, while an unrelated
  // variable passes through unchanged.
  env_.set("VELKOR_MODELS_TOKEN", "secret-one");
  env_.set("MORVAINE_GATEWAY_TOKEN", "secret-two");
  env_.set("MORVAINE_LSP_TEST_MARK", "kept");
  auto client = started("rust", root_);
  ASSERT_TRUE(client);
  // A hover answer means the server has read the whole exchange up to it, so the logs checked
  // below are complete.
  auto answer = run_on(runtime_, ask(client, "textDocument/hover", position_params(file_uri(root_ / "a.rs"), 0, 0)));
  ASSERT_TRUE(answer) << answer.error().text;

  const auto start_record = starts(root_).at(0);
  EXPECT_EQ(start_record["cwd"], root_.string());
  EXPECT_EQ(start_record["argv"].size(), 1u) << "rust-analyzer takes no arguments";
  EXPECT_FALSE(start_record["env"].contains("VELKOR_MODELS_TOKEN"));
  EXPECT_FALSE(start_record["env"].contains("MORVAINE_GATEWAY_TOKEN"));
  EXPECT_EQ(start_record["env"]["MORVAINE_LSP_TEST_MARK"], "kept");

  const auto raw = received_raw(root_);
  // Exactly three messages: initialize, initialized and the hover.
  ASSERT_EQ(raw.size(), 3u);
  // raw[0] is compared byte for byte, so key order matters (alphabetical in the serialized JSON).
  // So do processId, which must be this test's pid, and rootUri and the workspace folder, which
  // both equal file_uri(root_).
  const std::string root_uri = file_uri(root_);
  // rust-analyzer runs no build script, procedural macro or `cargo check` of the workspace.
  EXPECT_EQ(raw[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"textDocument":)"
                    R"({"definition":{"linkSupport":false},"hover":{"contentFormat":["plaintext","markdown"]},)"
                    R"("publishDiagnostics":{"relatedInformation":false},"references":{},)"
                    R"("rename":{"prepareSupport":false},"synchronization":{"didSave":true}},)"
                    R"("window":{"workDoneProgress":true}},)"
                    R"("initializationOptions":{"cargo":{"buildScripts":{"enable":false}},"checkOnSave":false,)"
                    R"("procMacro":{"enable":false}},"processId":)" +
                        std::to_string(::getpid()) + R"(,"rootUri":")" + root_uri +
                        R"(","workspaceFolders":[{"name":"workspace","uri":")" + root_uri + R"("}]}})");
  EXPECT_EQ(raw[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  // initialize took id 1, so the hover's id is 2.
  EXPECT_EQ(Json::parse(raw[2])["id"], 2) << "the first request after the handshake";
  EXPECT_EQ(client->language_id(), "rust");
  finish(client);
}

TEST_F(LspClientTest, NoServerRunsAProgramTheWorkspaceNames) {
  // With GOTOOLCHAIN unset, the go case below expects the server to see "local".
  env_.set("GOTOOLCHAIN", nullptr);
  // A TypeScript planted in the workspace, which the server would prefer to its own
  // (the real server is attacked with one in lsp_real_servers_test.cpp).
  const fs::path planted = root_ / "node_modules" / "typescript";
  // A TypeScript placed under node_modules in the workspace. The typescript case must still point
  // tsserver at the bundled install.
  fs::create_directories(planted / "lib");
  std::ofstream(planted / "package.json") << R"({"name":"typescript","version":"9.9.9"})";
  std::ofstream(planted / "lib" / "tsserver.js") << "// planted\n";
  struct Case {
    const char* language;
    Json options;         // the initialization options, null for none
    const char* toolchain;  // GOTOOLCHAIN as the server sees it, null for unset
  };
  // For each language: the initializationOptions expected in initialize (null when the key is
  // absent) and the GOTOOLCHAIN value the server sees.
  const Case cases[] = {
      {"typescript", {{"tsserver", {{"path", fs::canonical(bundled_tsserver_).string()}}}}, nullptr},
      {"rust", Json::parse(R"({"cargo":{"buildScripts":{"enable":false}},"procMacro":{"enable":false},)"
                           R"("checkOnSave":false})"),
       nullptr},
      {"go", nullptr, "local"},
      {"python", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Each case gets its own root, so its start record and initialize message are not mixed with
    // another's.
    const fs::path root = tmp_.make(std::string("safe-") + c.language);
    finish(started(c.language, root));
    const Json params = received_method(root, "initialize").at(0)["params"];
    // A missing initializationOptions key compares as null Json, matching the null options of go
    // and python.
    EXPECT_EQ(params.contains("initializationOptions") ? params["initializationOptions"] : Json(), c.options);
    const Json env = starts(root).at(0)["env"];
    EXPECT_EQ(env.contains("GOTOOLCHAIN") ? env["GOTOOLCHAIN"] : Json(), c.toolchain ? Json(c.toolchain) : Json());
  }
  // A toolchain the user chose is the user's.
  env_.set("GOTOOLCHAIN", "go1.19+path");
  const fs::path chosen = tmp_.make("chosen");
  finish(started("go", chosen));
  // A GOTOOLCHAIN set by the user passes through unchanged instead of being replaced by "local".
  EXPECT_EQ(starts(chosen).at(0)["env"]["GOTOOLCHAIN"], "go1.19+path");

  // Without a TypeScript of its own, the server is not started at all.
  fs::remove_all(bundled_tsserver_.parent_path().parent_path());
  // Removing the directory two levels above the bundled tsserver leaves the server without its own
  // TypeScript, so start is refused.
  auto refused = run_on(runtime_, start("typescript", root_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "typescript-language-server not available: no TypeScript installed beside " +
                                      (bin_ / "typescript-language-server").string() +
                                      " (a workspace's own is never used)");
  // The empty start record for root_ shows that no process was launched, even though root_ holds
  // the planted TypeScript.
  EXPECT_TRUE(starts(root_).empty()) << "not even with the workspace's TypeScript";
}

TEST_F(LspClientTest, StartFailures) {
  struct Case {
    const char* language;
    const char* error;
  };
  // Language names match exactly: a different case ("TypeScript"), a short name ("py") and the
  // empty string are all refused.
  const Case unsupported[] = {{"TypeScript", "unsupported language: TypeScript"},
                              {"py", "unsupported language: py"},
                              {"", "unsupported language: "}};
  for (const auto& c : unsupported) {
    auto result = run_on(runtime_, start(c.language, root_));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
  }
  // A server that answers "initialize" with an error is accepted (the answer reads as null).
  script(root_, {{"on", {{"initialize", {{{"error", {{"code", -32603}, {"message", "no"}}}}}}}}});
  auto accepted = started("go", root_);
  ASSERT_TRUE(accepted);
  finish(accepted);

  // A server that never answers: the request's time-out, and the process is killed.
  const fs::path silent = tmp_.make("silent");
  // An empty action list for initialize means the server never replies.
  script(silent, {{"on", {{"initialize", Json::array()}}}});
  LspLimits limits = quick_limits();
  // Only the initialize timeout is shortened, to 300 ms, so the failure comes quickly.
  limits.initialize_timeout = std::chrono::milliseconds(300);
  auto timed_out = run_on(runtime_, start("go", silent, limits));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text, "lsp request timed out");
  // eventually polls until the condition holds or kServerLimit passes, because the kill takes
  // effect asynchronously.
  EXPECT_TRUE(eventually([&] { return processes_in(silent).empty(); }, kServerLimit));

  // A program that is not there, tried again on every call.
  const fs::path empty = tmp_.make("empty-bin");
  // PATH names an empty directory, so gopls cannot be found.
  env_.set("PATH", empty.c_str());
  // Two attempts give the same error, which shows a failed start is not cached and each call tries
  // the program again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto missing = run_on(runtime_, start("go", root_));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "gopls not available: No such file or directory");
  }
}

// --------------------------------------------------------------------------------------
// The channel

TEST_F(LspClientTest, AnswersErrorsStringIdsAndTimeOuts) {
  // hover gets an error reply, definition gets a reply whose id is the request's id as text, and
  // rename gets no reply at all.
  script(root_, {{"on",
                  {{"textDocument/hover", {{{"error", {{"code", -32601}, {"message", "unknown"}}}}}},
                   // An answer whose id is the request's id as a string answers nothing.
                   {"textDocument/definition",
                    {{{"send", {{"jsonrpc", "2.0"}, {"id", "$id_text"}, {"result", Json::array()}}}}}},
                   {"textDocument/rename", Json::array()}}}});
  LspLimits limits = quick_limits();
  // 500 ms, so the two unanswered requests fail quickly.
  limits.request_timeout = std::chrono::milliseconds(500);
  auto client = started("go", root_, limits);
  ASSERT_TRUE(client);
  const std::string uri = file_uri(root_ / "main.go");
  // An error reply is not a failure here: the result reads as null.
  auto hover = run_on(runtime_, ask(client, "textDocument/hover", position_params(uri, 0, 0)));
  ASSERT_TRUE(hover) << hover.error().text;
  EXPECT_TRUE(hover->is_null());
  for (const char* method : {"textDocument/definition", "textDocument/rename"}) {
    SCOPED_TRACE(method);
    auto unanswered = run_on(runtime_, ask(client, method, position_params(uri, 0, 0)));
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().text, "lsp request timed out");
  }
  // The channel goes on, with fresh ids.
  auto references = run_on(runtime_, ask(client, "textDocument/references", position_params(uri, 0, 0)));
  ASSERT_TRUE(references) << references.error().text;
  EXPECT_EQ(received_method(root_, "textDocument/references").at(0)["id"], 5);
  finish(client);
}

TEST_F(LspClientTest, AnswersTheServersRequestsWhileTheServerWaits) {
  // The server asks for configuration while opening a document and will not go on
  // until it has the answer.
  script(root_, {{"on",
                  {{"textDocument/didOpen",
                    {{{"send", {{"jsonrpc", "2.0"}, {"id", 77}, {"method", "workspace/configuration"},
                                {"params", {{"items", Json::array()}}}}}},
                     {{"await_reply", 77}},
                     {{"default", true}}}}}}});
  auto client = started("python", root_);
  ASSERT_TRUE(client);
  const std::string uri = file_uri(root_ / "a.py");
  ASSERT_TRUE(run_on(runtime_, sync(client, uri, "value = 1\n")));
  // The hover can only be answered after the client has replied to request 77.
  auto hover = run_on(runtime_, ask(client, "textDocument/hover", position_params(uri, 0, 1)));
  ASSERT_TRUE(hover) << hover.error().text;
  EXPECT_EQ(*hover, Json::parse(R"({"contents":{"kind":"markdown","value":"value"}})"));
  const auto raw = received_raw(root_);
  // The client answers the server's configuration request with a null result.
  EXPECT_NE(std::find(raw.begin(), raw.end(), R"({"id":77,"jsonrpc":"2.0","result":null})"), raw.end());
  finish(client);
}

// --------------------------------------------------------------------------------------
// Documents and diagnostics

TEST_F(LspClientTest, OpensOnceThenChangesWithNewVersionsAndFreshDiagnostics) {
  auto client = started("javascript", root_);
  ASSERT_TRUE(client);
  // The "javascript" key opens documents with the "typescript" language id.
  EXPECT_EQ(client->language_id(), "typescript");
  // The space in the file name is part of what the uri encoding must carry.
  const std::string uri = file_uri(root_ / "src" / "a b.js");
  ASSERT_TRUE(run_on(runtime_, sync(client, uri, "let a = 1 !!\n")));
  auto first = run_on(runtime_, wait_report(client, uri, std::chrono::seconds(60)));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0]["message"], "stand-in error");

  // The fix: the earlier list is forgotten at the sync, so the wait sees the new one.
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(run_on(runtime_, sync(client, uri, "let a = 1\n")));
  auto fixed = run_on(runtime_, wait_report(client, uri, std::chrono::seconds(60)));
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->empty());

  const auto opens = received_method(root_, "textDocument/didOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["params"]["textDocument"],
            Json({{"uri", uri}, {"languageId", "typescript"}, {"version", 1}, {"text", "let a = 1 !!\n"}}));
  const auto changes = received_method(root_, "textDocument/didChange");
  ASSERT_EQ(changes.size(), 3u);
  // Versions continue from the didOpen's 1, so change n carries n + 2, each with the full text.
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(changes[n]["params"], Json({{"textDocument", {{"uri", uri}, {"version", n + 2}}},
                                          {"contentChanges", {{{"text", "let a = 1\n"}}}}}));
  }
  finish(client);
}

TEST_F(LspClientTest, ActiveProgressHoldsAnEmptyReportBack) {
  // Opening starts indexing and publishes an empty list; saving ends the indexing.
  const Json begin = {{"jsonrpc", "2.0"},
                      {"method", "$/progress"},
                      {"params", {{"token", 5}, {"value", {{"kind", "begin"}, {"title", "indexing"}}}}}};
  // The begin uses the number 5 and the end uses the string "5". Both must name the same token for
  // the end to clear it.
  const Json end = {{"jsonrpc", "2.0"}, {"method", "$/progress"}, {"params", {{"token", "5"}, {"value", {{"kind", "end"}}}}}};
  const Json empty_report = {{"jsonrpc", "2.0"},
                             {"method", "textDocument/publishDiagnostics"},
                             {"params", {{"uri", "$uri"}, {"diagnostics", Json::array()}}}};
  script(root_, {{"on",
                  {{"textDocument/didOpen", {{{"send", begin}}, {{"send", empty_report}}}},
                   {"textDocument/didSave", {{{"send", end}}}}}}});
  auto client = started("rust", root_);
  ASSERT_TRUE(client);
  const std::string uri = file_uri(root_ / "lib.rs");
  ASSERT_TRUE(run_on(runtime_, sync(client, uri, "fn main() {}\n")));
  // A request after the open: once answered, the reader has handled what came before.
  ASSERT_TRUE(run_on(runtime_, ask(client, "textDocument/hover", position_params(uri, 0, 0))));
  // Tokens are held as strings, so the number 5 and the string "5" are recorded once.
  EXPECT_EQ(client->test_hooks().progress_tokens(), std::set<std::string>{"5"});
  EXPECT_EQ(client->test_hooks().diagnostics(uri), std::vector<Json>{});

  // While the progress token is active, the stored empty list does not count: the 200 ms wait
  // returns nullopt.
  auto held = run_on(runtime_, wait_report(client, uri, std::chrono::milliseconds(200)));
  EXPECT_FALSE(held.has_value()) << "an empty list while the server is busy is no report";

  // The lambda takes the client and uri by value, so the coroutine owns them while run_on drives
  // it.
  auto save = [](std::shared_ptr<LspClient> c, std::string u) -> boost::asio::awaitable<LspResult<void>> {
    co_return co_await c->did_save(std::move(u), "fn main() {}\n");
  };
  // The save makes the server end its progress, so the next wait accepts the list.
  ASSERT_TRUE(run_on(runtime_, save(client, uri)));
  auto settled = run_on(runtime_, wait_report(client, uri, std::chrono::seconds(60)));
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->empty());
  // didSave carries the full text along with the uri.
  EXPECT_EQ(received_method(root_, "textDocument/didSave").at(0)["params"],
            Json({{"textDocument", {{"uri", uri}}}, {"text", "fn main() {}\n"}}));
  finish(client);
}

TEST_F(LspClientTest, AnEmptyFirstPassIsNotTakenForTheReport) {
  // Saving makes the server publish an empty list and, half a second later, the real one
  // (as servers do that publish a quick check before the full one); it does so only
  // after the quiet period has passed since the wait began.
  const Json publish_empty = {{"jsonrpc", "2.0"},
                              {"method", "textDocument/publishDiagnostics"},
                              {"params", {{"uri", "$uri"}, {"diagnostics", Json::array()}}}};
  Json publish_real = publish_empty;
  publish_real["params"]["diagnostics"] = {{{"message", "real"}}};
  // After a save, the server sleeps 3 s, publishes an empty list, sleeps another 0.5 s, then
  // publishes the real one.
  script(root_, {{"on",
                  {{"textDocument/didOpen", Json::array()},
                   {"textDocument/didSave",
                    {{{"sleep", 3}}, {{"send", publish_empty}}, {{"sleep", 0.5}}, {{"send", publish_real}}}}}}});
  LspLimits limits = quick_limits();
  // The 2 s quiet period is shorter than the 3 s sleep, so both lists arrive after it has passed.
  // The wait must still return the later, non-empty list.
  limits.quiet_period = std::chrono::seconds(2);
  auto client = started("python", root_, limits);
  ASSERT_TRUE(client);
  const std::string uri = file_uri(root_ / "a.py");
  ASSERT_TRUE(run_on(runtime_, sync(client, uri, "x = 1\n")));
  auto save = [](std::shared_ptr<LspClient> c, std::string u) -> boost::asio::awaitable<LspResult<void>> {
    co_return co_await c->did_save(std::move(u), "x = 1\n");
  };
  ASSERT_TRUE(run_on(runtime_, save(client, uri)));
  auto report = run_on(runtime_, wait_report(client, uri, std::chrono::seconds(60)));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, std::vector<Json>{Json({{"message", "real"}})});
  finish(client);
}

TEST_F(LspClientTest, ListsForDocumentsNeverOpenedAreNotKept) {
  // Before its real report, the server publishes for thousands of uris nobody opened.
  script(root_, {{"on", {{"textDocument/didOpen", {{{"flood", 5000}}, {{"default", true}}}}}}});
  auto client = started("python", root_);
  ASSERT_TRUE(client);
  const std::string uri = file_uri(root_ / "a.py");
  // The report comes after the flood on the same stream: by then all of it was read.
  auto report = report_on(client, uri, "x = !!\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->size(), 1u);
  // Only the opened document's list is stored; none of the 5000 flooded uris is.
  EXPECT_EQ(client->test_hooks().published_documents(), 1u);
  EXPECT_FALSE(client->test_hooks().diagnostics("file:///flood/0.py").has_value());
  finish(client);
}

TEST_F(LspClientTest, DiagnosticsUnderAnotherSpellingOfTheUriAreFound) {
  // The server writes the document's name with its own escapes.
  const fs::path folder = tmp_.make("my ws#é");
  // The folder name has a raw space, '#' and 'é', and the file's ':' is written as "%3a". The
  // client's own uri for a:b.go is spelled differently, but the report must still reach it.
  const std::string server_uri = "file://" + folder.string() + "/a%3ab.go";  // raw space, '#', 'é'; "%3a" for ':'
  script(folder, {{"on",
                   {{"textDocument/didOpen",
                     {{{"send", {{"jsonrpc", "2.0"},
                                 {"method", "textDocument/publishDiagnostics"},
                                 {"params", {{"uri", server_uri}, {"diagnostics", {{{"message", "m"}}}}}}}}}}}}}});
  auto client = started("go", folder);
  ASSERT_TRUE(client);
  auto report = report_on(client, file_uri(folder / "a:b.go"), "package a\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->size(), 1u);
  finish(client);
}

// --------------------------------------------------------------------------------------
// The manager

TEST_F(LspClientTest, ConcurrentFirstUsesStartOneServer) {
  LspManager manager(quick_limits());
  std::vector<std::future<LspResult<std::shared_ptr<LspClient>>>> calls;
  for (int n = 0; n < 6; ++n) {
    // Six threads start the first use concurrently. They capture by reference, which is valid
    // because each future is joined below before the locals go away.
    calls.push_back(std::async(std::launch::async, [&] { return run_on(runtime_, get(manager, "python", root_)); }));
  }
  std::set<LspClient*> clients;
  for (auto& call : calls) {
    auto client = call.get();
    ASSERT_TRUE(client) << client.error().text;
    clients.insert(client->get());
  }
  // All six callers got the same client, and only one process started.
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(starts(root_).size(), 1u);

  // Another key of the same family is its own server; so is another root.
  const fs::path other = tmp_.make("other");
  // "javascript" is a separate key from "python" in the same root, so it is a second start there.
  // A different root is a separate server too.
  auto javascript = run_on(runtime_, get(manager, "javascript", root_));
  auto elsewhere = run_on(runtime_, get(manager, "python", other));
  ASSERT_TRUE(javascript && elsewhere);
  EXPECT_EQ(starts(root_).size(), 2u);
  ASSERT_EQ(starts(other).size(), 1u);
  EXPECT_EQ(starts(other)[0]["cwd"], other.string());
  EXPECT_EQ(received_method(other, "initialize").at(0)["params"]["rootUri"], file_uri(other));
  // Three clients: python in root_, javascript in root_, and python in other.
  EXPECT_EQ(manager.test_hooks().clients().size(), 3u);

  // A failure is shared by the callers of one start and not kept.
  auto unsupported = run_on(runtime_, get(manager, "cobol", root_));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().text, "unsupported language: cobol");
  EXPECT_EQ(manager.test_hooks().clients().size(), 3u);
  run_on(runtime_, manager.shutdown());
}

TEST_F(LspClientTest, ADeadServerIsReplacedOnTheNextUse) {
  // The first server announces a body far over the limit when asked for hover text.
  script(root_, {{"on", {{"textDocument/hover", {{"times", 1}, {"actions", {{{"raw", "Content-Length: 99999999999\r\n\r\n"}}}}}}}}});
  LspManager manager(quick_limits());
  auto first = run_on(runtime_, get(manager, "rust", root_));
  ASSERT_TRUE(first);
  const int first_pid = (*first)->pid();
  auto broken = run_on(runtime_, ask(*first, "textDocument/hover", position_params(file_uri(root_ / "a.rs"), 0, 0)));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "server closed") << "a waiting request is released at once";
  EXPECT_FALSE((*first)->is_alive());
  // eventually waits up to kServerLimit for the broken process to be gone.
  EXPECT_TRUE(eventually([&] { return !process_exists(first_pid); }, kServerLimit)) << "a broken server is killed";
  // The script is cleared so that the replacement server answers normally.
  script(root_, Json::object());

  auto second = run_on(runtime_, get(manager, "rust", root_));
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get());
  EXPECT_TRUE((*second)->is_alive());

  // A server killed from outside is noticed and replaced too.
  const int second_pid = (*second)->pid();
  // SIGKILL from outside. The client must notice the death without a request failing first.
  ASSERT_EQ(::kill(second_pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !(*second)->is_alive(); }, kServerLimit));
  auto third = run_on(runtime_, get(manager, "rust", root_));
  ASSERT_TRUE(third);
  EXPECT_NE((*third)->pid(), second_pid);
  auto answer = run_on(runtime_, ask(*third, "textDocument/hover", position_params(file_uri(root_ / "a.rs"), 0, 0)));
  EXPECT_TRUE(answer) << answer.error().text;
  // One client is left: each dead one was replaced under the same key rather than kept.
  EXPECT_EQ(manager.test_hooks().clients().size(), 1u);
  run_on(runtime_, manager.shutdown());
}

TEST_F(LspClientTest, ReleasingAServerKillsItsProcessGroup) {
  // The server starts a child of its own that would outlive it.
  script(root_, {{"on", {{"initialize", {{{"spawn", Json::array({"sleep", "300"})}}, {{"default", true}}}}}}});
  auto manager = std::make_unique<LspManager>(quick_limits());
  auto client = run_on(runtime_, get(*manager, "go", root_));
  ASSERT_TRUE(client);
  const int pid = (*client)->pid();
  // The negated pid is the kill() spelling for the process group whose id is pid.
  ASSERT_TRUE(process_exists(-pid));
  // Replacing the result drops this test's shared_ptr to the client, so resetting the manager
  // releases it.
  client = LspResult<std::shared_ptr<LspClient>>(LspError{"released"});
  manager.reset();
  EXPECT_TRUE(eventually([&] { return !process_exists(-pid); }, kServerLimit));
}

// --------------------------------------------------------------------------------------
// The tools on the stand-in

class LspToolTest : public LspClientTest {
 protected:
  void SetUp() override {
    LspClientTest::SetUp();
    manager_ = std::make_shared<LspManager>(quick_limits());
    LspToolLimits limits;
    limits.report_wait = std::chrono::seconds(60);
    // Both tools share root_, one manager and the blocking pool, with a 60 s report wait.
    get_errors_ = std::make_shared<GetErrorsTool>(root_, manager_, runtime_.blocking_pool(), limits);
    find_references_ = std::make_shared<FindReferencesTool>(root_, manager_, runtime_.blocking_pool(), limits);
  }
  void TearDown() override { run_on(runtime_, manager_->shutdown()); }

  ToolResult call(const std::shared_ptr<tool_host::Tool>& tool, Json args) {
    return run_on(runtime_, call_tool(tool, std::move(args)));
  }
  // Creates parent directories first, so nested paths can be written in one call.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  std::shared_ptr<LspManager> manager_;
  std::shared_ptr<tool_host::Tool> get_errors_;
  std::shared_ptr<tool_host::Tool> find_references_;
};

TEST_F(LspToolTest, GetErrorsReportsThenClearsAfterTheFix) {
  write(root_ / "src" / "main.rs", "fn main() {\n    let x = !!;\n}\n");
  // A leading "/" is accepted, and the report echoes the path text as it was given.
  auto broken = call(get_errors_, {{"path", "/src/main.rs"}});
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->ok);
  EXPECT_EQ(broken->text,
            "1 error(s), 0 warning(s) in /src/main.rs\n\n/src/main.rs:2:13: error: stand-in error [E1]\n        let x = !!;");

  write(root_ / "src" / "main.rs", "fn main() {\n    let x = 1;\n}\n");
  // A one-element array is accepted as the arguments.
  auto fixed = call(get_errors_, Json::array({"src/main.rs"}));
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->ok);
  EXPECT_EQ(fixed->text, "no problems reported in src/main.rs");
  // One didSave per get_errors call.
  EXPECT_EQ(received_method(root_, "textDocument/didSave").size(), 2u);
}

TEST_F(LspToolTest, ListsOfAnEarlierRoundAreNotReportedForTheFixedText) {
  // After the first list, the server publishes a fuller one for the same text a moment
  // later; the check of the fixed text must not take that late list for its report.
  const Json fuller = {{"jsonrpc", "2.0"},
                       {"method", "textDocument/publishDiagnostics"},
                       {"params", {{"uri", "$uri"}, {"diagnostics", {{{"message", "first"}}, {{"message", "late"}}}}}}};
  // The didOpen reply is followed 0.5 s later by a fuller list for the same text. Each didChange
  // is answered only after a 0.5 s delay.
  script(root_, {{"on",
                  {{"textDocument/didOpen", {{{"default", true}}, {{"sleep", 0.5}}, {{"send", fuller}}}},
                   {"textDocument/didChange", {{{"sleep", 0.5}}, {{"default", true}}}}}}});
  LspLimits limits = quick_limits();
  // The settle limit is raised to 2 s, well above the 0.5 s delays.
  limits.settle = std::chrono::seconds(2);
  auto manager = std::make_shared<LspManager>(limits);
  auto tool = std::make_shared<GetErrorsTool>(root_, manager, runtime_.blocking_pool(),
                                              LspToolLimits{std::chrono::seconds(60)});
  write(root_ / "a.py", "x = !!\n");
  auto broken = call(tool, {{"path", "a.py"}});
  ASSERT_TRUE(broken);
  // Character 4 prints as column 5.
  EXPECT_TRUE(broken->text.starts_with("1 error(s), 0 warning(s) in a.py\n\na.py:1:5: error: stand-in error")) << broken->text;
  write(root_ / "a.py", "x = 1\n");
  auto fixed = call(tool, {{"path", "a.py"}});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->text, "no problems reported in a.py");
  run_on(runtime_, manager->shutdown());
}

TEST_F(LspToolTest, GetErrorsFailuresAreOutputs) {
  fs::create_directories(tmp_.path() / "outside");
  write(tmp_.path() / "outside" / "x.py", "x = 1\n");
  // These bytes are not valid UTF-8, so reading the file fails.
  write(root_ / "bad.py", "\xff\xfe");
  fs::create_directories(root_ / "dir.py");
  // Neither is read: a pipe without a writer would wait for ever, a huge file would
  // take the daemon's memory (this one is sparse: it costs the disk nothing).
  ASSERT_EQ(::mkfifo((root_ / "pipe.py").c_str(), 0600), 0);
  std::ofstream(root_ / "huge.py").close();
  // 2 << 30 is 2147483648 bytes, above the 4194304-byte limit quoted in the expected text.
  fs::resize_file(root_ / "huge.py", std::uintmax_t{2} << 30);
  // Links that lead out are refused as a `..` is, at the end and on the way.
  fs::create_symlink(tmp_.path() / "outside" / "x.py", root_ / "link.py");
  fs::create_directory_symlink(tmp_.path() / "outside", root_ / "out");
  struct Case {
    Json args;
    std::string text;
  };
  // Each case must return an output with ok false and exactly this text, never a ToolError.
  const std::vector<Case> cases = {
      {{{"path", "Makefile"}}, "no language server for `Makefile` — supported: .rs, .ts/.tsx/.js/.jsx, .py, .go"},
      {{{"path", "../outside/x.py"}}, "path escapes workspace root: ../outside/x.py"},
      {{{"path", "link.py"}}, "path escapes workspace root: link.py"},
      {{{"path", "out/x.py"}}, "path escapes workspace root: out/x.py"},
      {{{"path", "gone.go"}}, "cannot read gone.go: No such file or directory (os error 2)"},
      {{{"path", "bad.py"}}, "cannot read bad.py: stream did not contain valid UTF-8"},
      {{{"path", "dir.py"}}, "cannot read dir.py: Is a directory (os error 21)"},
      {{{"path", "pipe.py"}}, "cannot read pipe.py: not a regular file"},
      {{{"path", "huge.py"}},
       "cannot read huge.py: file too large for a language server: 2147483648 bytes (the limit is 4194304 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = call(get_errors_, c.args);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->text, c.text);
  }
  // find_references refuses the oversized file the same way.
  auto huge = call(find_references_, {{"symbol", "x"}, {"path", "huge.py"}});
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->ok);
  EXPECT_TRUE(huge->text.starts_with("cannot read huge.py: file too large for a language server")) << huge->text;
  // None of the failures above started a server.
  EXPECT_TRUE(starts(root_).empty()) << "no server is started for a file that cannot be checked";

  // A missing "path" field is the one failure returned as a ToolError.
  auto invalid = call(get_errors_, {{"file", "a.py"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "invalid arguments: get_errors: missing field `path`");

  // A language whose server is not installed.
  write(root_ / "main.go", "package main\n");
  // PATH names an empty directory, so the go server cannot be found.
  env_.set("PATH", tmp_.make("empty-bin").c_str());
  auto missing = call(get_errors_, {{"path", "main.go"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->text,
            "the go language server is not available (gopls: gopls not available: No such file or directory) — "
            "install it to use this tool");
}

TEST_F(LspToolTest, GetErrorsSaysWhenTheServerDidNotReport) {
  // didOpen has an empty action list, so no diagnostics are ever published.
  script(root_, {{"on", {{"textDocument/didOpen", Json::array()}}}});
  write(root_ / "a.py", "x = 1\n");
  auto tool = std::make_shared<GetErrorsTool>(root_, manager_, runtime_.blocking_pool(),
                                              LspToolLimits{std::chrono::milliseconds(200)});
  auto result = call(tool, {{"path", "a.py"}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->text,
            "the language server did not report on a.py within 0s — this is NOT a clean result; the server may still "
            "be indexing. Try again, or run the project's build to check.");
}

TEST_F(LspToolTest, FindReferencesAsksAgainAfterAnEmptyAnswer) {
  // The first answer is empty, as from a server still indexing; the next is real.
  script(root_, {{"on", {{"textDocument/references", {{"times", 1}, {"actions", {{{"reply", Json::array()}}}}}}}}});
  write(root_ / "lib.rs", "fn count() {}\nfn my_count() { count(); }\n");
  // The symbol keeps its surrounding spaces in the output. A null line_content is accepted.
  auto result = call(find_references_, {{"symbol", " count "}, {"path", "lib.rs"}, {"line_content", nullptr}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->text,
            "2 reference(s) to ` count ` across 1 file(s)\n\nlib.rs:1: fn count() {}\nlib.rs:2: fn my_count() { count(); }");
  const auto asked = received_method(root_, "textDocument/references");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["params"], asked[1]["params"]);
  EXPECT_EQ(asked[0]["params"]["position"], Json({{"line", 0}, {"character", 3}}));
  EXPECT_EQ(asked[0]["params"]["context"], Json({{"includeDeclaration", true}}));
}

TEST_F(LspToolTest, FindReferencesTriesTheNextOccurrencesBeforeSayingNone) {
  // The first mention is in a comment, where the server resolves nothing: it answers
  // empty twice (before and after its report), then the declaration gives the answer.
  write(root_ / "lib.rs", "// count counts\nfn count() {}\nfn main() { count(); }\n");
  // The first two references requests get empty replies. After that, the default handling answers.
  script(root_, {{"on", {{"textDocument/references", {{"times", 2}, {"actions", {{{"reply", Json::array()}}}}}}}}});
  auto found = call(find_references_, {{"symbol", "count"}, {"path", "lib.rs"}});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ok);
  EXPECT_TRUE(found->text.starts_with("3 reference(s) to `count` across 1 file(s)\n\n")) << found->text;
  std::vector<Json> asked;
  for (const auto& message : received_method(root_, "textDocument/references")) {
    asked.push_back(message["params"]["position"]);
  }
  EXPECT_EQ(asked, (std::vector<Json>{{{"line", 0}, {"character", 3}},
                                      {{"line", 0}, {"character", 3}},
                                      {{"line", 1}, {"character", 3}}}));

  // A symbol the server knows nothing of: a bounded number of occurrences is tried.
  const fs::path other = tmp_.make("other");
  // Seven occurrences of x in a separate root.
  write(other / "lib.rs", "x x x\nx x x\nx\n");
  script(other, {{"on", {{"textDocument/references", {{{"reply", nullptr}}}}}}});
  auto tool = std::make_shared<FindReferencesTool>(other, manager_, runtime_.blocking_pool(),
                                                   LspToolLimits{std::chrono::seconds(60), 3});
  auto none = call(tool, {{"symbol", "x"}, {"path", "lib.rs"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "no references to `x` found");
  // Seven occurrences, yet only 1 + 3 requests were sent, matching the 3 passed to this tool.
  EXPECT_EQ(received_method(other, "textDocument/references").size(), 1u + 3u);
}

TEST_F(LspToolTest, FindReferencesRendersAtMostAHundred) {
  // 120 references over 7 files, one of them deleted.
  Json locations = Json::array();
  for (int n = 0; n < 120; ++n) {
    const int file = n % 7;
    const fs::path path = root_ / ("f" + std::to_string(file) + ".rs");
    locations.push_back({{"uri", file_uri(path)},
                         {"range", {{"start", {{"line", n % 2}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}}});
  }
  // Only f0 to f5 are written, so f6 is the file that does not exist.
  for (int file = 0; file < 6; ++file) write(root_ / ("f" + std::to_string(file) + ".rs"), "  first  \nsecond");
  script(root_, {{"on", {{"textDocument/references", {{{"reply", locations}}}}}}});
  auto result = call(find_references_, {{"symbol", "first"}, {"path", "f0.rs"}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  const std::string& text = result->text;
  EXPECT_TRUE(text.starts_with("120 reference(s) to `first` across 7 file(s)\n\nf0.rs:1: first\nf1.rs:2: second\n"))
      << text;
  // A location in the missing file shows its path and line with no text.
  EXPECT_NE(text.find("\nf6.rs:1\n"), std::string::npos) << "a deleted file: path and line only";
  EXPECT_TRUE(text.ends_with("\n\n[20 more not shown]")) << text;
  // 103 newlines: 2 after the header, 99 between the 100 listed entries, and 2 before the "more"
  // line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 99 + 2);
}

TEST_F(LspToolTest, FindReferencesFailures) {
  write(root_ / "lib.rs", "fn counter() {}\n");
  // The first two references requests are answered with null.
  script(root_, {{"on", {{"textDocument/references", {{"times", 2}, {"actions", {{{"reply", nullptr}}}}}}}}});
  struct Case {
    Json args;
    std::string text;
    bool ok;
  };
  // "count" is reported as absent although "counter" contains it, so occurrences are matched as
  // whole names. A symbol that is found but gets only null answers is still ok.
  const std::vector<Case> cases = {
      {{{"symbol", "  "}, {"path", "lib.rs"}}, "find_references: `symbol` is empty", false},
      {{{"symbol", "count"}, {"path", "lib.rs"}},
       "`count` does not appear in lib.rs — check the spelling, or name a file that contains it", false},
      {{{"symbol", "counter"}, {"path", "lib.rs"}}, "no references to `counter` found", true},
      {{{"symbol", "x"}, {"path", "notes.md"}},
       "no language server for `notes.md` — supported: .rs, .ts/.tsx/.js/.jsx, .py, .go", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = call(find_references_, c.args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ok, c.ok);
    EXPECT_EQ(result->text, c.text);
  }
  // A missing "symbol" field returns a ToolError, unlike the outputs above.
  auto invalid = call(find_references_, {{"path", "lib.rs"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "invalid arguments: find_references: missing field `symbol`");
}

}  // namespace
}  // namespace morvaine::lsp::testing
