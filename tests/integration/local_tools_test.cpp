// The search, image and web tools called by an agent of a real daemon session, driven
// by a scripted model, as the IDE sees them on the session's event stream.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

TEST(LocalToolsDaemon, AnAgentCallsEachToolThroughTheSession) {
  // A page the daemon must not fetch: it is on this machine.
  ScriptedHttpServer page;
  page.on_request([](const ReceivedRequest&) { return ScriptedReply::text(200, "internal"); });
  const std::string page_url = "http://127.1:" + std::to_string(page.port()) + "/";

  ScriptedModel model({
      tool_action("grep", {{"pattern", "needle"}}),
      tool_action("file_search", {{"query", "*.png"}}),
      tool_action("view_image", {{"path", "shots/shot.png"}}),
      tool_action("web_fetch", {{"url", page_url}}),
      tool_action("open_browser", {{"url", " http://localhost:5173/ "}}),
      kDone,
  });
  SessionDaemon d;
  std::ofstream(d.workspace / "notes.txt") << "a needle here\n";
  std::filesystem::create_directories(d.workspace / "shots");
  std::ofstream(d.workspace / "shots/shot.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
  const auto id = d.create_session("look around");
  ASSERT_FALSE(id.empty());
  const auto end = d.follow(id);
  ASSERT_TRUE(end.ended);

  std::map<std::string, Json> calls;
  std::map<std::string, Json> results;
  for (const auto& frame : end.frames) {
    const auto json = Json::parse(frame);
    if (json.at("type") == "tool_call") calls[json.at("tool").get<std::string>()] = json;
    if (json.at("type") == "tool_result") results[json.at("tool").get<std::string>()] = json;
  }
  ASSERT_EQ(results.size(), 5u) << d.process->out();

  EXPECT_EQ(results["grep"].at("output"), "notes.txt:1:a needle here");
  EXPECT_EQ(results["file_search"].at("output"), "shots/shot.png");

  const auto& image = results["view_image"];
  EXPECT_EQ(image.at("ok"), true);
  EXPECT_EQ(image.at("output"), "Viewed image shots/shot.png (image/png, 1 KB). It is attached for you to look at.");
  ASSERT_EQ(image.at("images").size(), 1u) << image.dump();
  EXPECT_NE(image.at("images")[0].dump().find("iVBORw0KGgpwaXhlbHM="), std::string::npos) << image.dump();

  EXPECT_EQ(results["web_fetch"].at("ok"), false);
  EXPECT_EQ(results["web_fetch"].at("output"), "refusing to fetch internal/metadata address");
  EXPECT_TRUE(page.requests().empty());

  // The IDE learns where to point its browser pane from the call itself.
  EXPECT_EQ(calls["open_browser"].at("args").at("url"), " http://localhost:5173/ ");
  EXPECT_EQ(results["open_browser"].at("ok"), true);
  EXPECT_EQ(results["open_browser"].at("output"), "opened the in-built browser at http://localhost:5173/");
}

}  // namespace
}  // namespace morvaine::testing
