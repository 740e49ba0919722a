#pragma once
// The real daemon with its own scratch home, state folder and workspace, a scripted
// OpenAI-compatible model for it to talk to, and the requests the session tests make.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvaine/testing/http_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/raw_http.hpp"
#include "support/ws_client.hpp"

namespace morvaine::testing {

using Json = nlohmann::ordered_json;

struct SessionDaemon {
  TempDir tmp;
  std::filesystem::path workspace = tmp.make("workspace");
  std::filesystem::path state = tmp.path() / "state";
  std::uint16_t port = free_port();
  std::unique_ptr<DaemonProcess> process;

  bool start(DaemonProcess::Env extra = {}) {
    DaemonProcess::Env env = {{"HOME", tmp.make("home").string()},
                              {"MORVAINE_STATE_DIR", state.string()},
                              {"NO_COLOR", "1"},
                              {"PORT", std::to_string(port)}};
    for (auto& [k, v] : extra) env[k] = v;
    process = std::make_unique<DaemonProcess>(MORVAINE_DAEMON_BINARY, env, workspace);
    return process->wait_for_output("morvaine-orchestratord listening on 127.0.0.1:" + std::to_string(port));
  }

  void kill_hard() {
    ::kill(process->pid(), SIGKILL);
    process->wait_exit();
  }

  std::optional<RawResponse> post_json(const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  }

  //! Creates a one-agent session; its id, or "" when creation failed.
  std::string create_session(const std::string& goal, const std::string& extra_members = "") {
    const std::string body = R"({"goal":")" + goal + R"(","agents":[{"key":"main","name":"coder","role":"engineer","goal":")" +
                             goal + R"("}])" + extra_members + "}";
    auto reply = post_json("/v1/orchestrator/sessions", body);
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "create: " << (reply ? std::to_string(reply->status) + " " + reply->body : "no answer");
      return "";
    }
    return Json::parse(reply->body).at("session_id").get<std::string>();
  }

  Json status(const std::string& id) {
    auto reply = http_request(port, "GET", "/v1/orchestrator/sessions/" + id);
    if (!reply || reply->status != 200) return Json();
    return Json::parse(reply->body);
  }

  std::string stream_path(const std::string& id) const { return "/v1/orchestrator/sessions/" + id + "/stream"; }

  StreamEnd follow(const std::string& id) {
    BeastStreamClient client(port, stream_path(id));
    return client.wait_end();
  }
};

inline std::string type_of(const std::string& frame) { return Json::parse(frame).at("type").get<std::string>(); }

//! An OpenAI-compatible model whose replies the test scripts: each request gets the
//! next action (the last one repeats), as a stream when the request asks for one.
class ScriptedModel {
 public:
  explicit ScriptedModel(std::vector<std::string> actions) : actions_(std::move(actions)) {
    server_.on_request([this](const ReceivedRequest& request) {
      const std::size_t n = calls_++;
      const std::string action = actions_[std::min(n, actions_.size() - 1)];
      std::function<void()> before;
      if (n == 0 && hold_first_) before = [this] { release_.get_future().wait(); };
      if (request.body.find("\"stream\":true") != std::string::npos) {
        Json chunk = {{"choices", Json::array({{{"delta", {{"content", action}}}}})}};
        return ScriptedReply::sse({{"data: " + chunk.dump() + "\n\n", {}, before}, {"data: [DONE]\n\n"}});
      }
      Json body = {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", action}}}}})}};
      auto reply = ScriptedReply::json(200, body.dump());
      reply.parts.front().before = before;
      return reply;
    });
  }
  ~ScriptedModel() { release(); }

  //! Holds the first reply back until `release`.
  void hold_first() { hold_first_ = true; }
  void release() {
    if (hold_first_ && !released_.exchange(true)) release_.set_value();
  }
  std::string url() const { return server_.url(); }

 private:
  std::vector<std::string> actions_;
  std::atomic<std::size_t> calls_{0};
  bool hold_first_ = false;
  std::atomic<bool> released_{false};
  std::promise<void> release_;
  ScriptedHttpServer server_;  // last: its thread uses the members above
};

inline const std::string kDone = R"({"action":"done","summary":"all done","intent":"finish"})";

}  // namespace morvaine::testing
