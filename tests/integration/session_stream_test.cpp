// Sessions end to end on the real daemon binary: created over HTTP, followed over the
// event stream by a Beast client and by python3-websockets, answered over HTTP while an
// agent waits, and kept across a SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "morvaine/testing/eventually.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;


//! The envelope id of a frame that begins {"id":…,"session_id":<session>,"agent_id":…,
//! "at":…,"type":…, written compactly; empty for any other frame.
std::string envelope_id(const std::string& frame, const std::string& session) {
  constexpr std::size_t kUuid = 36;
  const std::string head = "{\"id\":\"";
  if (frame.rfind(head, 0) != 0 || frame.size() < head.size() + kUuid) return "";
  const std::string id = frame.substr(head.size(), kUuid);
  std::size_t at = head.size() + kUuid;
  const std::string session_part = "\",\"session_id\":\"" + session + "\",\"agent_id\":";
  if (frame.compare(at, session_part.size(), session_part) != 0) return "";
  at += session_part.size();
  if (frame.compare(at, 4, "null") == 0) {
    at += 4;
  } else if (frame.compare(at, 1, "\"") == 0) {
    at += kUuid + 2;
  } else {
    return "";
  }
  if (frame.compare(at, 7, ",\"at\":\"") != 0) return "";
  at = frame.find('"', at + 7);
  if (at == std::string::npos || frame.compare(at, 10, "\",\"type\":\"") != 0) return "";
  return id;
}

//! Checks what every stream of one session must show: frames as the event writer
//! writes them (compact, envelope keys first, in order), each event once, all of the
//! session, from `session_started` to `session_completed`; and that the daemon just
//! closed the connection afterwards, without a close frame.
void expect_whole_session(const StreamEnd& end, const std::string& id) {
  ASSERT_TRUE(end.ended) << "the stream did not end";
  EXPECT_TRUE(end.upgraded) << end.how;
  EXPECT_FALSE(end.close_frame) << end.how;
  ASSERT_GE(end.frames.size(), 2u);
  EXPECT_EQ(type_of(end.frames.front()), "session_started");
  EXPECT_EQ(type_of(end.frames.back()), "session_completed");
  // The envelope as the writer puts it, first and compact. (A kind with an `id` field of
  // its own repeats the key after "type", so a JSON reader would see only one of them:
  // the envelope's id is read from the text.)
  std::set<std::string> ids;
  for (const auto& frame : end.frames) {
    const auto envelope = envelope_id(frame, id);
    ASSERT_FALSE(envelope.empty()) << frame;
    EXPECT_TRUE(ids.insert(envelope).second) << "sent twice: " << frame;
    EXPECT_EQ(frame.find('\n'), std::string::npos);
    EXPECT_FALSE(Json::parse(frame, nullptr, false).is_discarded()) << frame;
  }
}


TEST(SessionStreamDaemon, MockSessionIsStreamedWholeToBeastAndPythonClients) {
  SessionDaemon d;
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  const auto id = d.create_session("say hello");
  ASSERT_FALSE(id.empty());

  BeastStreamClient beast(d.port, d.stream_path(id));
  PythonStreamClient python(d.port, d.stream_path(id));
  const auto by_beast = beast.wait_end();
  const auto by_python = python.wait_end();
  expect_whole_session(by_beast, id);
  expect_whole_session(by_python, id);
  EXPECT_EQ(by_python.how, "no-close-frame");
  EXPECT_EQ(by_beast.pings, 0);
  EXPECT_EQ(by_python.frames, by_beast.frames);
  const auto completed = Json::parse(by_beast.frames.back());
  EXPECT_EQ(completed.at("merged"), 1);
  EXPECT_EQ(completed.at("rejected"), 0);

  // A client that comes after the end gets the same history again, then the end.
  EXPECT_EQ(d.follow(id).frames, by_beast.frames);
  EXPECT_EQ(d.status(id).at("status"), "completed");
}

TEST(SessionStreamDaemon, UnknownSessionAndRequestsThatAreNoUpgrade) {
  SessionDaemon d;
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  const std::string unknown = "0f8e2a7c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  const auto end = d.follow(unknown);
  ASSERT_TRUE(end.ended);
  EXPECT_FALSE(end.close_frame);
  ASSERT_EQ(end.frames.size(), 1u);
  const auto frame = Json::parse(end.frames[0]);
  EXPECT_EQ(frame.at("session_id"), unknown);
  EXPECT_TRUE(frame.at("agent_id").is_null());
  EXPECT_EQ(frame.at("type"), "agent_failed");
  EXPECT_EQ(frame.at("name"), "session");
  EXPECT_EQ(frame.at("error"),
            "Session interrupted \xE2\x80\x94 the agent service restarted. Send a new follow-up to continue.");

  auto plain = http_request(d.port, "GET", d.stream_path(unknown));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400u);
  EXPECT_EQ(plain->body, "Connection header did not include 'upgrade'");
  auto bad_id = http_request(d.port, "GET", d.stream_path("not-a-uuid"),
                             {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  ASSERT_TRUE(bad_id);
  EXPECT_EQ(bad_id->status, 400u);

  // An HTTP/1.0 request has every header right but cannot change protocol.
  RawConnection c("127.0.0.1", d.port);
  ASSERT_TRUE(c.send("GET " + d.stream_path(unknown) +
                     " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto old = c.read_response();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 426u);
  EXPECT_EQ(old->body, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST(SessionStreamDaemon, TwoLiveClientsEachGetEveryEventOnce) {
  ScriptedModel model({kDone});
  model.hold_first();
  SessionDaemon d;
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
  const auto id = d.create_session("wait for me");
  ASSERT_FALSE(id.empty());

  // Both clients join while the agent waits for the model: they get the history so far
  // and then the live events.
  BeastStreamClient beast(d.port, d.stream_path(id));
  PythonStreamClient python(d.port, d.stream_path(id));
  ASSERT_TRUE(beast.wait_frames(1));
  ASSERT_TRUE(python.wait_frames(1));
  EXPECT_EQ(d.status(id).at("status"), "running");
  model.release();

  const auto by_beast = beast.wait_end();
  const auto by_python = python.wait_end();
  expect_whole_session(by_beast, id);
  expect_whole_session(by_python, id);
  EXPECT_EQ(by_python.frames, by_beast.frames);
  EXPECT_EQ(d.follow(id).frames, by_beast.frames);
}

TEST(SessionStreamDaemon, ConfirmationAnsweredOverHttpReachesTheWaitingAgent) {
  ScriptedModel model({R"js({"action":"tool","tool":"run_terminal","args":{"command":"echo confirmed-$((6*7))"},"intent":"check"})js",
                       kDone});
  SessionDaemon d;
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
  const auto id = d.create_session("run a command", R"(,"permission":"default-approvals")");
  ASSERT_FALSE(id.empty());

  BeastStreamClient client(d.port, d.stream_path(id));
  // Wait until the confirm_request frame shows up, then answer it.
  std::optional<Json> confirm;
  for (std::size_t n = 1; !confirm; ++n) {
    ASSERT_TRUE(client.wait_frames(n)) << "the stream ended without a confirm_request";
    const auto frame = client.frame(n - 1);
    if (type_of(frame) == "confirm_request") confirm = Json::parse(frame);
  }
  EXPECT_EQ(confirm->at("tool"), "run_terminal");
  EXPECT_EQ(confirm->at("command"), "echo confirmed-$((6*7))");
  const std::string request_id = confirm->at("id").get<std::string>();
  const std::string resolve = "/v1/orchestrator/sessions/" + id + "/resolve/" + request_id;
  // Answered under another session's id, the request is not found and keeps waiting.
  auto elsewhere = d.post_json("/v1/orchestrator/sessions/0f8e2a7c-1b3d-4e5f-8a9b-0c1d2e3f4a5b/resolve/" + request_id,
                               R"({"choice":"once"})");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404u);
  auto answered = d.post_json(resolve, R"({"choice":"once"})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 202u);
  EXPECT_EQ(answered->body, "resolved");
  auto again = d.post_json(resolve, R"({"choice":"once"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404u);
  EXPECT_EQ(again->body, "no pending request with that id");

  const auto end = client.wait_end();
  expect_whole_session(end, id);
  bool resolved = false, ran = false;
  for (const auto& frame : end.frames) {
    const auto json = Json::parse(frame);
    if (json.at("type") == "confirm_resolved") {
      resolved = json.at("id") == request_id && json.at("choice") == "once";
    }
    if (json.at("type") == "tool_result" && json.at("tool") == "run_terminal") {
      ran = json.at("ok") == true && json.at("output").get<std::string>().find("confirmed-42") != std::string::npos;
    }
  }
  EXPECT_TRUE(resolved);
  EXPECT_TRUE(ran);
}

TEST(SessionStreamDaemon, CompletedSessionsSurviveSigkillAndCanBeContinued) {
  SessionDaemon d;
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  const std::vector<std::string> ids = {d.create_session("first"), d.create_session("second")};
  for (const auto& id : ids) {
    ASSERT_FALSE(id.empty());
    expect_whole_session(d.follow(id), id);
  }
  // The file is written right after the run stores its outcomes.
  const auto dir = d.state / "sessions";
  for (const auto& id : ids) {
    eventually([&] { return d.status(id).value("status", "") == "completed"; }, std::chrono::seconds(90));
    eventually([&] { return fs::exists(dir / (id + ".json")); }, std::chrono::seconds(90));
    struct stat st {};
    ASSERT_EQ(::stat((dir / (id + ".json")).c_str(), &st), 0) << id;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat dir_st {};
  ASSERT_EQ(::stat(dir.c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  d.kill_hard();
  std::ofstream(dir / "broken.json") << R"({"id":"6f1c1d9e-2d0b-4c8e-9a37-5b7a2d7c0e11","goal":)";

  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  EXPECT_NE(d.process->out().find("restored 2 persisted session(s) from " + dir.string()), std::string::npos)
      << d.process->out();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto status = d.status(id);
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status.at("status"), "completed");
    EXPECT_EQ(status.at("outcomes"), Json::array());
    // Its history did not survive; its stream ends at once instead of pinging for ever.
    const auto restored = d.follow(id);
    EXPECT_TRUE(restored.ended);
    EXPECT_TRUE(restored.frames.empty());
    EXPECT_FALSE(restored.close_frame);

    auto reply = d.post_json("/v1/orchestrator/sessions/" + id + "/continue", R"({"message":"go on"})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u) << reply->body;
    const auto next = Json::parse(reply->body).at("session_id").get<std::string>();
    expect_whole_session(d.follow(next), next);
  }
}

}  // namespace
}  // namespace morvaine::testing
