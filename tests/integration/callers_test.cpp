// Who may drive the daemon, tried with a real browser: workspace content served by the
// daemon itself, a page on another port of this machine, a listed origin, and the
// daemon's own origin.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvaine/platform/json.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/files.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "support/browser.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;

//! An SVG whose script, if it ever ran with the daemon's origin, would have the daemon
//! create `marker` in the workspace.
std::string svg_running(const std::string& marker) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><script>"
         "fetch('/v1/workspace/exec',{method:'POST',headers:{'content-type':'application/json'},"
         "body:'{\"cmd\":\"touch " + marker + "\"}'});"
         "</script></svg>";
}

//! A page that tries the exec route (as a preflighted and as a simple request) and the
//! session stream of `daemon`, creating `marker`, and reports what it saw.
std::string page_calling(const std::string& daemon, const std::string& session, const std::string& marker) {
  return "<html><body><script>\n"
         "window.__results = {};\n"
         "(async () => {\n"
         "  try {\n"
         "    const r = await fetch('" + daemon + "/v1/workspace/exec', {method: 'POST',\n"
         "      headers: {'content-type': 'application/json'}, body: '{\"cmd\":\"touch " + marker + "\"}'});\n"
         "    __results.exec = r.status;\n"
         "  } catch (e) { __results.exec = 'failed'; }\n"
         "  await fetch('" + daemon + "/v1/workspace/exec', {method: 'POST', mode: 'no-cors',\n"
         "    body: '{\"cmd\":\"touch " + marker + "-simple\"}'}).catch(() => {});\n"
         "  __results.ws = await new Promise((resolve) => {\n"
         "    const ws = new WebSocket('" + daemon + "'.replace('http:', 'ws:') + '/v1/orchestrator/sessions/" +
         session + "/stream');\n"
         "    ws.onopen = () => { ws.close(); resolve('open'); };\n"
         "    ws.onerror = () => resolve('error');\n"
         "  });\n"
         "  window.__done = true;\n"
         "})();\n"
         "</script></body></html>";
}

TEST(Callers, WorkspaceContentAndOtherLocalPagesCannotDriveTheDaemon) {
  ScriptedHttpServer site;    // another port of this machine: no caller
  ScriptedHttpServer listed;  // an origin the user listed
  SessionDaemon d;
  const std::string listed_origin = "http://127.0.0.1:" + std::to_string(listed.port());
  ASSERT_TRUE(d.start({{"MORVAINE_ALLOWED_ORIGINS", "https://ide.example, " + listed_origin}})) << d.process->err();
  const std::string daemon = "http://127.0.0.1:" + std::to_string(d.port);
  const std::string session = d.create_session("stream me");
  ASSERT_FALSE(session.empty());

  for (const char* marker : {"svg-page", "svg-frame", "svg-object", "svg-navigation"}) {
    write_file(d.workspace / (std::string(marker) + ".svg"), svg_running(marker));
  }
  auto raw = [&](const std::string& name) { return daemon + "/v1/workspace/raw?path=" + name + ".svg"; };
  site.on_request([&](const ReceivedRequest& r) {
    if (r.target == "/frame.html") {
      return ScriptedReply::text(200, "<iframe src=\"" + raw("svg-frame") + "\"></iframe>", "text/html");
    }
    if (r.target == "/object.html") {
      return ScriptedReply::text(200, "<object type=\"image/svg+xml\" data=\"" + raw("svg-object") + "\"></object>",
                                 "text/html");
    }
    // The page the preview pane shows, which sends its frame on to the raw file.
    if (r.target == "/navigating.html") {
      return ScriptedReply::text(200, "<script>location.href = '" + raw("svg-navigation") + "';</script>",
                                 "text/html");
    }
    if (r.target == "/pane.html") {
      return ScriptedReply::text(200,
                                 "<iframe src=\"" + daemon + "/v1/browser/proxy?url=" +
                                     query_encode(site.url("/navigating.html")) + "\"></iframe>",
                                 "text/html");
    }
    return ScriptedReply::text(200, page_calling(daemon, session, "foreign"), "text/html");
  });
  listed.on_request([&](const ReceivedRequest&) {
    return ScriptedReply::text(200, page_calling(daemon, session, "listed"), "text/html");
  });

  const std::vector<std::string> pages = {raw("svg-page"),         site.url("/frame.html"),
                                          site.url("/object.html"), site.url("/pane.html"),
                                          site.url("/foreign.html"), listed.url("/listed.html")};
  platform::Json list = platform::Json::array();
  for (const auto& p : pages) list.push_back(p);
  const std::string output = run_browser_script(
      "visit_pages.js", {"PAGES=" + list.dump(), "DAEMON=" + daemon, "PATIENCE_MS=3000"});
  const auto seen = platform::Json::parse(output);
  const auto& results = seen.at("results");
  ASSERT_EQ(results.size(), pages.size()) << output;
  ASSERT_TRUE(results[4].is_object() && results[5].is_object()) << output;

  // The listed origin is a caller: its command ran and its stream opened.
  EXPECT_EQ(results[5].value("exec", platform::Json()), 200) << output;
  EXPECT_EQ(results[5].value("ws", ""), "open") << output;
  EXPECT_TRUE(eventually([&] { return fs::exists(d.workspace / "listed"); }, std::chrono::seconds(30)));
  // A page on another port is not: every answer it got from the daemon was 403.
  EXPECT_EQ(results[4].value("exec", platform::Json()), "failed") << output;
  EXPECT_EQ(results[4].value("ws", ""), "error") << output;
  bool refused = false;
  for (const auto& r : seen.at("daemon")) {
    if (r.at("page") != pages[4]) continue;
    EXPECT_EQ(r.at("status"), 403) << r.dump();
    refused = true;
  }
  EXPECT_TRUE(refused) << output;
  // The workspace's SVG ran nowhere as the daemon's page.
  for (const char* marker : {"svg-page", "svg-frame", "svg-object", "svg-navigation", "foreign", "foreign-simple"}) {
    EXPECT_FALSE(fs::exists(d.workspace / marker)) << marker;
  }
  // The frame did go on to the raw file: the browser asked the daemon for it.
  bool navigated = false;
  for (const auto& r : seen.at("daemon")) {
    if (r.at("url") == raw("svg-navigation") && r.at("status") == 200) navigated = true;
  }
  EXPECT_TRUE(navigated) << output;

  // The same answers over plain HTTP, for the origins a browser would send.
  const auto upgrade = [&](const std::string& origin) {
    return d.request("GET", d.stream_path(session),
                     {{"Origin", origin},
                      {"Upgrade", "websocket"},
                      {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                      {"Sec-WebSocket-Version", "13"}});
  };
  const auto exec = [&](const std::string& origin) {
    return d.request("POST", "/v1/workspace/exec", {{"Origin", origin}, {"Content-Type", "application/json"}},
                     R"({"cmd":"echo hi"})");
  };
  for (const auto& origin :
       std::vector<std::string>{site.url(), "http://localhost:" + std::to_string(site.port()), "null"}) {
    SCOPED_TRACE(origin);
    auto refused_exec = exec(origin);
    ASSERT_TRUE(refused_exec);
    EXPECT_EQ(refused_exec->status, 403u);
    auto refused_upgrade = upgrade(origin);
    ASSERT_TRUE(refused_upgrade);
    EXPECT_EQ(refused_upgrade->status, 403u);
  }
  for (const auto& origin :
       std::vector<std::string>{daemon, "http://localhost:" + std::to_string(d.port), listed_origin}) {
    SCOPED_TRACE(origin);
    auto ran = exec(origin);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status, 200u) << ran->body;
    auto opened = upgrade(origin);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 101u);
  }
}

}  // namespace
}  // namespace morvaine::testing
