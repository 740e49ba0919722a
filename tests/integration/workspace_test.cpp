// The workspace routes and the browser proxy in the real daemon: a command with a
// gigabyte of output, and a proxied page in a real headless browser.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "morvaine/platform/json.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

//! A daemon on the mock backend in its own scratch home, state folder and workspace.
struct Daemon : SessionDaemon {
  Daemon() {
    if (!start()) throw std::runtime_error("daemon did not start: " + process->err());
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  //! The daemon's peak resident memory so far, in KiB.
  long peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
};

TEST(WorkspaceDaemon, AGigabyteOfCommandOutputLeavesMemoryFlat) {
  Daemon d;
  const long before = d.peak_kib();
  ASSERT_GT(before, 0);
  auto reply = http_request(d.port, "POST", "/v1/workspace/exec", {{"Content-Type", "application/json"}},
                            R"({"cmd":"yes | head -c 1073741824; echo done >&2"})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  const auto json = platform::Json::parse(reply->body);
  EXPECT_EQ(json.at("code"), 0);
  EXPECT_EQ(json.at("stderr"), "done\n");
  const std::string out = json.at("stdout").get<std::string>();
  EXPECT_LT(out.size(), 8u * 1024 * 1024);
  EXPECT_NE(out.find("bytes of output dropped here"), std::string::npos);
  // Holding the output would take a gigabyte; the bound leaves room for the sanitizers.
  EXPECT_LT(d.peak_kib() - before, 256L * 1024) << "peak before " << before << " KiB";
}

//! Runs the browser script with `env` added; its standard output.
std::string run_browser(std::vector<std::string> env) {
  platform::SpawnOptions options;
  options.program = "node";
  options.args = {std::string(MORVAINE_INTEGRATION_DIR) + "/support/proxy_page.js"};
  auto all = platform::child_environment();
  for (auto& e : env) all.push_back(std::move(e));
  options.env = std::move(all);
  platform::RunLimits limits;
  limits.time_limit = std::chrono::seconds(150);
  auto result = run_sync(platform::run_process(options, "", limits));
  if (result.error || result.timed_out || !result.status || !result.status->success()) {
    throw std::runtime_error("browser script failed: " + result.stderr_text);
  }
  return result.stdout_text;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

TEST(WorkspaceDaemon, ProxiedPageReportsToThePaneAndCannotSpeakForTheIde) {
  Daemon d;
  ScriptedHttpServer site;
  const std::string sessions = d.url("/v1/orchestrator/sessions");
  const std::string inner =
      "<html><head><title>inner</title></head><body><script>\n"
      "console.log('hello', {a: 1});\n"
      "Promise.reject(new Error('nope'));\n"
      "setTimeout(function () { throw new Error('boom'); }, 0);\n"
      "fetch('/data.txt').then(function (r) { return r.text(); }).then(function () {\n"
      "  return fetch('" + sessions + "', {method: 'POST', headers: {'content-type': 'application/json'},\n"
      "  body: JSON.stringify({goal: 'sent by the page',\n"
      "                        agents: [{key: 'main', name: 'coder', role: 'engineer', goal: 'g'}]})});\n"
      "}).catch(function () {});\n"
      "</script></body></html>";
  const std::string outer =
      "<html><body><script>\n"
      "window.__messages = [];\n"
      "window.addEventListener('message', function (e) {\n"
      "  if (e.data && e.data.__mvdevtools) window.__messages.push(e.data);\n"
      "});\n"
      "</script><iframe src=\"" + d.url("/v1/browser/proxy?url=" + encode(site.url("/inner.html"))) +
      "\"></iframe></body></html>";
  site.on_request([&](const ReceivedRequest& r) {
    if (r.target == "/outer.html") return ScriptedReply::text(200, outer, "text/html");
    if (r.target == "/inner.html") return ScriptedReply::text(200, inner, "text/html");
    auto data = ScriptedReply::text(200, "data", "text/plain");
    data.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return data;
  });

  const std::string output = run_browser({
      "MORVAINE_PEERS=" + std::string(MORVAINE_INTEGRATION_DIR) + "/../peers",
      "OUTER_URL=" + site.url("/outer.html"),
      R"(WANT=["DevTools capture attached","hello ","boom","unhandledrejection: nope","/data.txt","TypeError"])",
      "PATIENCE_MS=60000",
  });
  const auto result = platform::Json::parse(output);
  std::vector<platform::Json> console, network;
  for (const auto& m : result.at("messages")) {
    EXPECT_EQ(m.at("__mvdevtools"), true);
    EXPECT_TRUE(m.at("t").is_number());
    (m.at("kind") == "console" ? console : network).push_back(m.at("payload"));
  }
  auto has_console = [&](std::string_view level, std::string_view text) {
    for (const auto& p : console) {
      if (p.at("level") == level && p.at("text").get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_console("info", "[morvaine] DevTools capture attached")) << output;
  EXPECT_TRUE(has_console("log", "hello {\"a\":1}")) << output;
  EXPECT_TRUE(has_console("error", "boom @ ")) << output;
  EXPECT_TRUE(has_console("error", "unhandledrejection: nope")) << output;

  // The page's own fetch (resolved against the page's real address through the base).
  ASSERT_EQ(network.size(), 2u) << output;
  EXPECT_EQ(network[0].at("url"), "/data.txt");
  EXPECT_EQ(network[0].at("method"), "GET");
  EXPECT_EQ(network[0].at("status"), 200);
  // Its attempt to create a session: refused by the daemon, so the fetch fails.
  EXPECT_EQ(network[1].at("url"), sessions);
  EXPECT_EQ(network[1].at("method"), "POST");
  EXPECT_EQ(network[1].at("status"), 0);
  EXPECT_NE(network[1].at("error").get<std::string>().find("TypeError"), std::string::npos);
  bool refused = false;
  for (const auto& seen : result.at("sessionRoute")) {
    EXPECT_NE(seen.value("status", 0), 200) << output;
    if (seen.value("status", 0) == 403) refused = true;
  }
  EXPECT_TRUE(refused) << output;

  // Nothing was created: the one session is the IDE's own, made after the page's try.
  auto created = http_request(d.port, "POST", "/v1/orchestrator/sessions", {{"Content-Type", "application/json"}},
                              R"({"goal":"sent by the IDE","agents":[{"key":"main","name":"coder","role":"engineer","goal":"g"}]})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200u) << created->body;
  const auto id = platform::Json::parse(created->body).at("session_id").get<std::string>();
  const auto folder = d.tmp.path() / "state" / "sessions";
  eventually([&] { return fs::exists(folder / (id + ".json")); }, std::chrono::seconds(60));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{id + ".json"});
}

}  // namespace
}  // namespace morvaine::testing
