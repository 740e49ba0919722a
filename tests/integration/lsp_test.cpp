// The /v1/lsp routes of the real daemon, with the scripted stand-in as rust-analyzer
// and the real pyright and typescript-language-server, in a workspace whose path holds
// a space, "#" and an accent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "morvaine/platform/json.hpp"
#include "morvaine/testing/processes.hpp"
#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;

class DaemonLsp : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path python = find_program("python3");
    ASSERT_FALSE(python.empty());
    const fs::path standin = fs::weakly_canonical(fs::path(MORVAINE_INTEGRATION_DIR) / "../support/lsp/standin.py");
    const fs::path bin = tmp_.make("bin");
    std::ofstream(bin / "rust-analyzer") << "#!/bin/sh\nexec '" << python.string() << "' '" << standin.string()
                                         << "' \"$@\"\n";
    // Without the execute bit the daemon could not start the wrapper as rust-analyzer.
    fs::permissions(bin / "rust-analyzer", fs::perms::owner_all);
    const fs::path peers = fs::weakly_canonical(fs::path(MORVAINE_INTEGRATION_DIR) / "../peers/node_modules/.bin");
    // The wrapper's directory comes first so it wins over any real rust-analyzer on the inherited
    // PATH.
    const std::string path = bin.string() + ":" + peers.string() + ":" + std::getenv("PATH");
    process_ = std::make_unique<DaemonProcess>(MORVAINE_DAEMON_BINARY,
                                               DaemonProcess::Env{{"HOME", tmp_.make("home").string()},
                                                                  {"MORVAINE_STATE_DIR", (tmp_.path() / "state").string()},
                                                                  {"NO_COLOR", "1"},
                                                                  {"PATH", path},
                                                                  {"VELKOR_MODELS_TOKEN", "never-for-servers"},
                                                                  {"PORT", std::to_string(port_)}},
                                               workspace_);
    // A failed ASSERT in SetUp skips the test body, so no test runs against a daemon that is not
    // listening.
    ASSERT_TRUE(process_->wait_for_output("listening on")) << process_->out() << process_->err();
  }

  // These helpers return a value, where ASSERT cannot be used, so they use EXPECT; with no
  // response they return an empty RawResponse, and the caller's status and body checks then fail
  // instead of crashing.
  RawResponse post(std::string_view path, const platform::Json& body) {
    auto response = http_request(port_, "POST", path, {{"content-type", "application/json"}}, body.dump());
    EXPECT_TRUE(response);
    return response.value_or(RawResponse{});
  }
  RawResponse get(std::string_view target) {
    auto response = http_request(port_, "GET", target);
    EXPECT_TRUE(response);
    return response.value_or(RawResponse{});
  }

  //! The stand-in's start records in the workspace.
  std::vector<platform::Json> standin_starts() const {
    // A missing log file yields an empty vector. Lines without a "start" key are skipped, and the
    // rest keep file order, so at(0) is the first server the daemon started.
    std::vector<platform::Json> out;
    std::ifstream log(workspace_ / ".standin-log.jsonl");
    std::string line;
    while (std::getline(log, line)) {
      auto entry = platform::Json::parse(line);
      if (entry.contains("start")) out.push_back(entry["start"]);
    }
    return out;
  }

  TempDir tmp_{"morvaine-daemon-lsp"};
  // This initializer needs tmp_ to exist, and member declaration order ensures it. The space, "#"
  // and accent test the daemon's path-to-URI conversion.
  fs::path workspace_ = tmp_.make("work space #é");
  // The port is picked at construction so that SetUp can pass it to the daemon as PORT.
  std::uint16_t port_ = free_port();
  std::unique_ptr<DaemonProcess> process_;
};

TEST_F(DaemonLsp, RoutesAnswerWithWorkspacePaths) {
  const std::string text = "fn count() {}\nfn main() { count(); }\n";
  const platform::Json at_count = {{"lang", "rust"}, {"path", "/src/my file#1.rs"}, {"text", text}, {"line", 0},
                         {"character", 4}};

  auto references = post("/v1/lsp/references", at_count);
  ASSERT_EQ(references.status, 200u) << references.body;
  EXPECT_EQ(references.header("content-type"), "application/json");
  EXPECT_EQ(references.body,
            R"([{"path":"src/my file#1.rs","line":0,"character":3,"end_line":0,"end_character":8},)"
            R"({"path":"src/my file#1.rs","line":1,"character":12,"end_line":1,"end_character":17}])");
  auto definition = post("/v1/lsp/definition", at_count);
  EXPECT_EQ(definition.body, R"([{"path":"src/my file#1.rs","line":0,"character":3,"end_line":0,"end_character":8}])");
  EXPECT_EQ(post("/v1/lsp/hover", at_count).body, R"({"contents":"count"})");
  platform::Json rename = at_count;
  rename["new_name"] = "tally";
  auto renamed = platform::Json::parse(post("/v1/lsp/rename", rename).body);
  // The first changed file holds two edits, one for each reference listed above.
  EXPECT_EQ(renamed["changes"].begin().value().size(), 2u) << renamed;

  const auto start = standin_starts().at(0);
  EXPECT_EQ(start["cwd"], workspace_.string());
  EXPECT_FALSE(start["env"].contains("VELKOR_MODELS_TOKEN")) << "secrets never reach a language server";

  struct Case {
    const char* name;
    platform::Json body;
    unsigned status;
    std::string text;
  };
  platform::Json escaping = at_count;
  escaping["path"] = "../elsewhere.rs";
  platform::Json negative = at_count;
  negative["line"] = -1;
  platform::Json unsupported = at_count;
  // Language names are matched by case, so "Rust" is refused with 503, not 400.
  unsupported["lang"] = "Rust";
  platform::Json unregistered = at_count;
  // "/" exists but was never registered as a root, which gives a different message from a root
  // that does not exist.
  unregistered["root"] = "/";
  platform::Json missing_root = at_count;
  missing_root["root"] = "/no/such/root";
  const std::vector<Case> refusals = {
      {"out of the root", escaping, 400, "path escapes workspace"},
      {"unregistered root", unregistered, 400, "root not allowed (register it first)"},
      {"no such root", missing_root, 400, "unknown root"},
      {"language in other case", unsupported, 503, "unsupported language: Rust"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto response = post("/v1/lsp/definition", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.text);
  }
  // The line field is unsigned, so -1 fails while the JSON body is parsed, with 422, before any
  // route logic runs.
  auto refused = post("/v1/lsp/hover", negative);
  EXPECT_EQ(refused.status, 422u);
  EXPECT_TRUE(refused.body.starts_with("Failed to deserialize the JSON body into the target type: line: invalid value: "
                                       "integer `-1`, expected u32"))
      << refused.body;

  EXPECT_EQ(get("/v1/lsp/health?lang=rust").body, R"({"available":true})");
  // An unknown language is reported as unavailable with no error; only a missing lang parameter is
  // a 400.
  EXPECT_EQ(get("/v1/lsp/health?lang=cobol").body, R"({"available":false})");
  auto no_lang = get("/v1/lsp/health");
  EXPECT_EQ(no_lang.status, 400u);
  EXPECT_EQ(no_lang.body, "Failed to deserialize query string: missing field `lang`");
}

TEST_F(DaemonLsp, KilledServersAreReplacedAndNoneOutlivesTheDaemon) {
  const platform::Json at_main = {{"lang", "rust"}, {"path", "main.rs"}, {"text", "fn main() {}\n"}, {"line", 0},
                        {"character", 4}};
  ASSERT_EQ(post("/v1/lsp/hover", at_main).status, 200u);
  const int first = standin_starts().at(0)["pid"].get<int>();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The dead server is noticed once its output ends; the next call starts a new one.
  ASSERT_TRUE(eventually([&] {
    auto hover = post("/v1/lsp/hover", at_main);
    return hover.status == 200 && standin_starts().size() == 2;
  }, std::chrono::seconds(90)));
  EXPECT_NE(standin_starts().at(1)["pid"].get<int>(), first);

  // Real servers, which start helpers of their own.
  EXPECT_EQ(get("/v1/lsp/health?lang=python").body, R"({"available":true})");
  EXPECT_EQ(get("/v1/lsp/health?lang=typescript").body, R"({"available":true})");
  ASSERT_GE(processes_in(workspace_).size(), 3u);

  // After a SIGTERM to the daemon, every one of those processes must be gone within the timeout.
  ASSERT_EQ(::kill(process_->pid(), SIGTERM), 0);
  process_->wait_exit();
  EXPECT_TRUE(eventually([&] { return processes_in(workspace_).empty(); }, std::chrono::seconds(90)))
      << processes_in(workspace_).size() << " process(es) left in the workspace";
}

// A named pipe without a writer and a 2 GiB file (sparse) named to the language-server
// tool and route: both are refused without being read, and the daemon answers meanwhile.
TEST(DaemonLspDocuments, PipesAndHugeFilesAreRefusedUnreadWhileTheDaemonAnswers) {
  ScriptedModel model({
      tool_action("get_errors", {{"path", "pipe.py"}}),
      tool_action("get_errors", {{"path", "huge.py"}}),
      kDone,
  });
  SessionDaemon d;
  // Opening a FIFO that has no writer blocks, so a prompt 400 and the /health answer show that the
  // daemon checks the file type and does not open the file.
  ASSERT_EQ(::mkfifo((d.workspace / "pipe.py").c_str(), 0600), 0);
  std::ofstream(d.workspace / "huge.py").close();
  // 2 << 30 is 2147483648 bytes, left sparse, which is far over the 4194304-byte limit quoted in
  // the expected tool output.
  fs::resize_file(d.workspace / "huge.py", std::uintmax_t{2} << 30);
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();

  // The hover runs on its own thread so the test can create a session and query /health while that
  // request is in flight.
  auto hover = std::async(std::launch::async, [&] {
    return d.post_json("/v1/lsp/hover", R"({"lang":"python","path":"pipe.py","text":"x","line":0,"character":0})");
  });
  const auto id = d.create_session("check the files");
  ASSERT_FALSE(id.empty());
  auto health = d.request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  auto refused = hover.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_EQ(refused->body, "not a regular file");

  const auto end = d.follow(id);
  ASSERT_TRUE(end.ended);
  std::vector<std::string> outputs;
  for (const auto& frame : end.frames) {
    const auto json = Json::parse(frame);
    if (json.at("type") == "tool_result") outputs.push_back(json.at("output").get<std::string>());
  }
  // The results follow the order of the scripted get_errors actions: the pipe first, then the huge
  // file.
  EXPECT_EQ(outputs, (std::vector<std::string>{
                         "cannot read pipe.py: not a regular file",
                         "cannot read huge.py: file too large for a language server: 2147483648 bytes (the limit is "
                         "4194304 bytes)",
                     }));
  // The daemon still answers after both refusals.
  health = d.request("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

}  // namespace
}  // namespace morvaine::testing
