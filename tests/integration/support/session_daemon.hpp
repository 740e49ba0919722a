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

  //! The daemon's environment: its scratch home and state folder, no colours, its port,
  //! then `extra` over them.
  DaemonProcess::Env env(DaemonProcess::Env extra = {}) const;
  //! Starts the daemon and waits for its listening line (on 127.0.0.1 and its port
  //! unless `listening` names another address); false when it never came.
  bool start(DaemonProcess::Env extra = {}, const std::string& listening = "");
  void kill_hard();
  std::optional<RawResponse> request(std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::string_view body = {}, const std::string& address = "127.0.0.1");
  std::optional<RawResponse> post_json(const std::string& target, const std::string& body);
  //! Creates a one-agent session; its id, or "" when creation failed.
  std::string create_session(const std::string& goal, const std::string& extra_members = "");
  Json status(const std::string& id);
  std::string stream_path(const std::string& id) const { return "/v1/orchestrator/sessions/" + id + "/stream"; }
  StreamEnd follow(const std::string& id);
};

std::string type_of(const std::string& frame);

//! A model reply that calls `tool` with `args` (its intent "use <tool>" unless given).
std::string tool_action(const std::string& tool, const Json& args, const std::string& intent = "");

//! The npm peer @modelcontextprotocol/server-everything.
inline const std::filesystem::path kEverything =
    (std::filesystem::path(MORVAINE_INTEGRATION_DIR) /
     "../peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
        .lexically_normal();

//! An OpenAI-compatible model whose replies the test scripts: each request gets the
//! next action (the last one repeats), as a stream when the request asks for one.
class ScriptedModel {
 public:
  explicit ScriptedModel(std::vector<std::string> actions);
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
