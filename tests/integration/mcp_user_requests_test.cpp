// An MCP server's questions and sampling requests reaching the user through the real
// daemon: an agent in a session driven by a scripted model calls the everything server
// (npm peer), whose requests come to the IDE as `mcp_elicit` on the session's stream and
// are answered through POST /v1/mcp/elicit/resolve; and a server that floods questions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/files.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;

//! A daemon whose workspace has the everything server over stdio, once it is ready.
class McpUserRequests : public ::testing::Test {
 protected:
  void start(const ScriptedModel& model) {
    ASSERT_TRUE(fs::exists(kEverything)) << "npm peer missing: run scripts/install-deps.sh";
    start_with({{"everything", {{"command", "/usr/bin/node"}, {"args", {kEverything.string(), "stdio"}}}}}, model);
  }

  void start_with(const Json& server, const ScriptedModel& model, DaemonProcess::Env extra = {}) {
    fs::create_directories(d.workspace / ".morvaine");
    std::ofstream(d.workspace / ".morvaine" / "mcp.json") << Json{{"mcpServers", server}}.dump();
    extra["VELKOR_MODELS_URL"] = model.url();
    ASSERT_TRUE(d.start(extra)) << d.process->out() << d.process->err();
    // A session takes the tools its root's hub holds when it is created.
    ASSERT_TRUE(d.process->wait_for_output("mcp: 1 server(s) ready")) << d.process->out();
  }

  //! Follows the session's stream, answering each `mcp_elicit` with the next of
  //! `actions` ("accept" with `content`, "decline", ...); the questions asked.
  std::vector<Json> answer_questions(const std::string& id, const std::vector<std::pair<std::string, Json>>& answers) {
    BeastStreamClient client(d.port, d.stream_path(id));
    std::vector<Json> asked;
    for (std::size_t n = 1; asked.size() < answers.size(); ++n) {
      if (!client.wait_frames(n)) {
        ADD_FAILURE() << "the stream ended after " << asked.size() << " question(s)";
        break;
      }
      const Json frame = Json::parse(client.frame(n - 1));
      if (frame.at("type") != "mcp_elicit") continue;
      const auto& [action, content] = answers[asked.size()];
      asked.push_back(frame);
      Json body = {{"id", frame.at("id")}, {"action", action}};
      if (!content.is_null()) body["content"] = content;
      const auto posted = d.post_json("/v1/mcp/elicit/resolve", body.dump());
      EXPECT_TRUE(posted && posted->status == 204) << (posted ? posted->body : "no answer");
    }
    end = client.wait_end();
    return asked;
  }

  //! The outputs of the session's results of `tool`, in order.
  std::vector<std::string> tool_outputs(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& frame : end.frames) {
      const Json json = Json::parse(frame);
      if (json.at("type") == "tool_result" && json.at("tool") == tool) out.push_back(json.dump());
    }
    return out;
  }

  SessionDaemon d;
  StreamEnd end;
};

TEST_F(McpUserRequests, TheServersQuestionIsAskedInTheSessionAndTheAnswerReachesIt) {
  ScriptedModel model({tool_action("everything__trigger-elicitation-request", Json::object(), "ask"), kDone});
  start(model);
  const auto id = d.create_session("ask me", R"(,"allow":["everything__"])");
  ASSERT_FALSE(id.empty());

  const auto asked = answer_questions(id, {{"accept", {{"name", "Ana Example"}, {"check", true}}}});
  ASSERT_EQ(asked.size(), 1u);
  const Json& question = asked[0];
  EXPECT_EQ(question.at("session_id"), id);
  EXPECT_TRUE(question.at("agent_id").is_null());
  EXPECT_EQ(question.at("id").get<std::string>().size(), 36u);
  EXPECT_EQ(question.at("server"), "everything");
  EXPECT_EQ(question.at("message"), "Please provide inputs for the following fields:");
  EXPECT_EQ(question.at("schema").at("required"), Json::array({"name"}));

  ASSERT_TRUE(end.ended);
  const auto outputs = tool_outputs("everything__trigger-elicitation-request");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_NE(outputs[0].find("- Name: Ana Example"), std::string::npos) << outputs[0];
  // Answered once; the same id again finds nobody waiting.
  const auto again =
      d.post_json("/v1/mcp/elicit/resolve", Json{{"id", question.at("id")}, {"action", "accept"}}.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404u);
}

TEST_F(McpUserRequests, SamplingRunsOnTheModelOnlyWithTheUsersConsent) {
  // The model's calls in order: the agent's two tool calls, the one sampling call that
  // the user allows, the agent's end. A model call for the declined request would take
  // the agent's second action as its answer.
  const std::string sample = tool_action("everything__trigger-sampling-request", {{"prompt", "say hi"}}, "ask");
  ScriptedModel model({sample, sample, "hello from the user's model", kDone});
  start(model);
  const auto id = d.create_session("sample twice", R"(,"allow":["everything__"])");
  ASSERT_FALSE(id.empty());

  const auto asked = answer_questions(id, {{"decline", nullptr}, {"accept", nullptr}});
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].at("message"),
            "`everything` wants to use your AI model (up to 100 tokens, billed to you). It will send:\n\n"
            "Resource trigger-sampling-request context: say hi");
  EXPECT_EQ(asked[0].at("schema"), Json::parse(R"({"properties":{},"type":"object"})"));

  ASSERT_TRUE(end.ended);
  const auto outputs = tool_outputs("everything__trigger-sampling-request");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_NE(outputs[0].find("User rejected sampling request"), std::string::npos) << outputs[0];
  EXPECT_NE(outputs[1].find("hello from the user's model"), std::string::npos) << outputs[1];
}

TEST_F(McpUserRequests, AFloodOfQuestionsLeavesOneOpenAndRefusesTheRestAtOnce) {
  constexpr int kQuestions = 20000;
  const fs::path script = fs::path(MORVAINE_INTEGRATION_DIR) / "data" / "misbehaving_mcp_server.py";
  const fs::path report = d.tmp.path() / "flood-report";
  ScriptedModel model({tool_action("flood__ask", Json::object(), "ask"), kDone});
  // Freed memory stays out of use for a while under the address sanitizer; a small
  // quarantine lets the peak show what the daemon keeps rather than what it churned.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  start_with({{"flood", {{"command", "/usr/bin/python3"},
                         {"args", {script.string(), "ask", std::to_string(kQuestions), report.string()}}}}},
             model, {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16"}});
  const std::uint64_t peak_before = d.process->peak_kib();
  const auto id = d.create_session("ask me everything", R"(,"allow":["flood__"])");
  ASSERT_FALSE(id.empty());

  // One question reaches the user; the server hears about every other one at once,
  // while the first still waits for its answer.
  BeastStreamClient client(d.port, d.stream_path(id));
  std::optional<Json> question;
  for (std::size_t n = 1; !question && client.wait_frames(n); ++n) {
    const Json frame = Json::parse(client.frame(n - 1));
    if (frame.at("type") == "mcp_elicit") question = frame;
  }
  ASSERT_TRUE(question) << "no question reached the stream";
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }, std::chrono::seconds(90))) << "the flood was not answered";
  EXPECT_EQ(read_file(report), "answered 0, refused " + std::to_string(kQuestions - 1) + ", other 0");
  const auto posted = d.post_json("/v1/mcp/elicit/resolve",
                                  Json{{"id", question->at("id")}, {"action", "accept"}, {"content", {{"ok", true}}}}.dump());
  ASSERT_TRUE(posted && posted->status == 204) << (posted ? posted->body : "no answer");
  end = client.wait_end();
  ASSERT_TRUE(end.ended);

  std::size_t questions = 0;
  for (const auto& frame : end.frames) {
    if (Json::parse(frame).at("type") == "mcp_elicit") ++questions;
  }
  EXPECT_EQ(questions, 1u);
  const auto outputs = tool_outputs("flood__ask");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_NE(outputs[0].find("answered 1, refused " + std::to_string(kQuestions - 1) + ", other 0"), std::string::npos)
      << outputs[0];
  EXPECT_LT(d.process->peak_kib() - peak_before, 128u * 1024) << "KiB";

  // The refusals are logged once, not one line each.
  d.process->drain();
  const std::string& log = d.process->out();
  std::size_t warnings = 0;
  for (auto at = log.find("another question while one waits"); at != std::string::npos;
       at = log.find("another question while one waits", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace morvaine::testing
