// The workspace routes and the browser proxy in the real daemon: a command with a
// gigabyte of output, and a proxied page in a real headless browser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "morvaine/platform/json.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "support/browser.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

//! A daemon on the mock backend in its own scratch home, state folder and workspace.
struct Daemon : SessionDaemon {
  explicit Daemon(DaemonProcess::Env extra = {}) {
    if (!start(std::move(extra))) throw std::runtime_error("daemon did not start: " + process->err());
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  //! The daemon's peak resident memory so far, in KiB.
  long peak_kib() const { return static_cast<long>(process->peak_kib()); }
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

// Any web page can have the browser ask the proxy for pages: many callers at once get a
// few fetches and a fixed amount of memory between them, and the rest a quick 503.
TEST(WorkspaceDaemon, ParallelLargeProxyFetchesStayUnderAFixedCeiling) {
  // A small quarantine, so that freed pages leave the sanitizer's hold and the peak shows
  // what the daemon keeps.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  Daemon d({{"ASAN_OPTIONS", std::string(inherited != nullptr ? inherited : "") + ":quarantine_size_mb=16"}});
  constexpr std::size_t kPage = 8 * 1024 * 1024;
  constexpr int kCallers = 32;
  ScriptedHttpServer upstream;
  // Each page takes a second to arrive, so the callers overlap.
  upstream.on_request([](const ReceivedRequest&) {
    auto page = ScriptedReply::text(200, "", "text/html");
    page.parts = {{"<html><head></head><body>" + std::string(kPage / 2, 'x')},
                  {std::string(kPage / 2, 'y') + "</body></html>", std::chrono::seconds(1)}};
    return page;
  });
  const long before = d.peak_kib();
  ASSERT_GT(before, 0);
  const std::string target = "/v1/browser/proxy?url=" + query_encode(upstream.url("/big.html"));
  std::vector<unsigned> statuses(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      if (auto reply = http_request(d.port, "GET", target)) statuses[i] = reply->status;
    });
  }
  for (auto& c : callers) c.join();
  int served = 0;
  int busy = 0;
  for (const unsigned status : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << status;
    if (status == 200) ++served;
    if (status == 503) ++busy;
  }
  EXPECT_GE(served, 1);
  EXPECT_GE(busy, 1);
  // Thirty-two pages, each held as it arrived and as the page built from it, would be
  // 512 MiB and more.
  const long grown = d.peak_kib() - before;
  std::cerr << "peak grew by " << grown / 1024 << " MiB, " << served << " of " << kCallers << " served\n";
  EXPECT_LT(grown, 160L * 1024);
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
      "</script><iframe src=\"" + d.url("/v1/browser/proxy?url=" + query_encode(site.url("/inner.html"))) +
      "\"></iframe></body></html>";
  site.on_request([&](const ReceivedRequest& r) {
    if (r.target == "/outer.html") return ScriptedReply::text(200, outer, "text/html");
    if (r.target == "/inner.html") return ScriptedReply::text(200, inner, "text/html");
    auto data = ScriptedReply::text(200, "data", "text/plain");
    data.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return data;
  });

  const std::string output = run_browser_script("proxy_page.js", {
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
