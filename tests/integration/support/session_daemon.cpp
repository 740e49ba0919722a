/*
 * Runs the real daemon binary for session tests. SessionDaemon builds an environment pointing at
 * its scratch folders and port, starts the process, waits for its listening line, then talks to it
 * through the raw HTTP helpers and a Beast WebSocket stream client. ScriptedModel answers the
 * daemon's model calls from a list of canned actions served by a ScriptedHttpServer, and can hold
 * back the first reply until release.
 */
#include "support/session_daemon.hpp"

#include <algorithm>

namespace morvaine::testing {

DaemonProcess::Env SessionDaemon::env(DaemonProcess::Env extra) const {
  DaemonProcess::Env e = {{"HOME", tmp.make("home").string()},
                          {"MORVAINE_STATE_DIR", state.string()},
                          {"NO_COLOR", "1"},
                          {"PORT", std::to_string(port)}};
  // Extra entries overwrite the defaults, so a test can replace HOME or PORT.
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

bool SessionDaemon::start(DaemonProcess::Env extra, const std::string& listening) {
  // Assigning the pointer replaces any earlier process object.
  process = std::make_unique<DaemonProcess>(MORVAINE_DAEMON_BINARY, env(std::move(extra)), workspace);
  const std::string line = "morvaine-orchestratord listening on " +
                           (listening.empty() ? "127.0.0.1:" + std::to_string(port) : listening);
  return process->wait_for_output(line);
}

void SessionDaemon::kill_hard() {
  ::kill(process->pid(), SIGKILL);
  process->wait_exit();
}

std::optional<RawResponse> SessionDaemon::request(std::string_view method, std::string_view target,
                                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                                  std::string_view body, const std::string& address) {
  return http_request(port, method, target, headers, body, address);
}

std::optional<RawResponse> SessionDaemon::post_json(const std::string& target, const std::string& body) {
  return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
}

std::string SessionDaemon::create_session(const std::string& goal, const std::string& extra_members) {
  // goal is inserted as raw text in two places, so it must not contain quotes or backslashes.
  // extra_members goes after the agents array inside the outer object, so it must begin with a
  // comma, as in ,"x":1.
  const std::string body = R"({"goal":")" + goal + R"(","agents":[{"key":"main","name":"coder","role":"engineer","goal":")" +
                           goal + R"("}])" + extra_members + "}";
  auto reply = post_json("/v1/orchestrator/sessions", body);
  if (!reply || reply->status != 200) {
    // A non-fatal gtest failure: the test keeps running with an empty id.
    ADD_FAILURE() << "create: " << (reply ? std::to_string(reply->status) + " " + reply->body : "no answer");
    return "";
  }
  // Throws if the reply lacks session_id.
  return Json::parse(reply->body).at("session_id").get<std::string>();
}

Json SessionDaemon::status(const std::string& id) {
  auto reply = http_request(port, "GET", "/v1/orchestrator/sessions/" + id);
  // An unreachable daemon or a non-200 reply yields a null Json.
  if (!reply || reply->status != 200) return Json();
  return Json::parse(reply->body);
}

StreamEnd SessionDaemon::follow(const std::string& id) {
  // Blocks until the stream ends or the sink's patience runs out.
  BeastStreamClient client(port, stream_path(id));
  return client.wait_end();
}

// Throws if the frame is not JSON or has no type.
std::string type_of(const std::string& frame) { return Json::parse(frame).at("type").get<std::string>(); }

std::string tool_action(const std::string& tool, const Json& args, const std::string& intent) {
  return Json{{"action", "tool"}, {"tool", tool}, {"args", args}, {"intent", intent.empty() ? "use " + tool : intent}}
      .dump();
}

ScriptedModel::ScriptedModel(std::vector<std::string> actions) : actions_(std::move(actions)) {
  server_.on_request([this](const ReceivedRequest& request) {
    // The atomic post-increment gives concurrent requests distinct indexes. The index is clamped,
    // so with three actions the fifth call gets index min(4, 2) = 2. actions must not be empty.
    const std::size_t n = calls_++;
    const std::string action = actions_[std::min(n, actions_.size() - 1)];
    std::function<void()> before;
    // Only the first call gets the hook; it waits on the promise that release fulfils.
    if (n == 0 && hold_first_) before = [this] { release_.get_future().wait(); };
    // Matches the raw text with no space after the colon; a body written as "stream": true is
    // answered as non-streaming.
    if (request.body.find("\"stream\":true") != std::string::npos) {
      Json chunk = {{"choices", Json::array({{{"delta", {{"content", action}}}}})}};
      // Sends one SSE chunk carrying the whole action as a delta, then the [DONE] sentinel.
      return ScriptedReply::sse({{"data: " + chunk.dump() + "\n\n", {}, before}, {"data: [DONE]\n\n"}});
    }
    Json body = {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", action}}}}})}};
    auto reply = ScriptedReply::json(200, body.dump());
    reply.parts.front().before = before;
    return reply;
  });
}

}  // namespace morvaine::testing
