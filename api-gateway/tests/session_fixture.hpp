#pragma once
//! A real application state over a temporary workspace and state directory, with a
//! scripted model, for driving the session functions the way the routes do.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/testing/agent_loop.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "sessions/sessions.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway::testing {

namespace fs = std::filesystem;
using morvaine::testing::EventLog;
using morvaine::testing::ScriptedModel;
using orchestrator::kExtraRootsSentence;
using orchestrator::SessionEntry;
using orchestrator::Transcript;

inline std::string done_reply(std::string summary) {
  return platform::Json{{"action", "done"}, {"summary", std::move(summary)}}.dump();
}

using Gate = std::shared_ptr<std::atomic<bool>>;

inline boost::asio::awaitable<void> wait_open(Gate open) {
  // The predicate is a named variable, not a temporary (a GCC 12 pitfall, see
  // morvaine/platform/task.hpp).
  std::function<bool()> ready = [open] { return open->load(); };
  co_await morvaine::testing::wait_until(std::move(ready));
}

//! A script step whose model call answers `reply` once `open` turns true.
inline ScriptedModel::Step gated(const Gate& open, std::string reply) {
  ScriptedModel::Step step = ScriptedModel::reply(std::move(reply));
  // A plain lambda handing the gate to a coroutine function: the gate lives in the
  // coroutine's frame, not in the lambda's captures.
  step.before = [open] { return wait_open(open); };
  return step;
}

inline ScriptedModel::Step gated_done(const Gate& open, std::string summary) {
  return gated(open, done_reply(std::move(summary)));
}

template <typename T>
T read_body(std::string_view json) {
  auto body = platform::read_json_text_as<T>(json);
  if (!body) throw std::runtime_error(body.error().to_string_with_location());
  return std::move(*body);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp_ = fs::temp_directory_path() / ("morvaine-session-" + std::string(info->name()) + "-" +
                                        platform::to_string(platform::new_uuid_v4()).substr(0, 8));
    fs::create_directories(tmp_ / "ws");
    fs::create_directories(tmp_ / "other");
    fs::create_directories(tmp_ / "state");
    tmp_ = fs::canonical(tmp_);
    root_ = tmp_ / "ws";
    other_ = tmp_ / "other";
    ::setenv("MORVAINE_STATE_DIR", (tmp_ / "state").c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("MORVAINE_STATE_DIR");
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  //! A state whose default root is the workspace and whose registered roots are the
  //! workspace and `registered`.
  std::shared_ptr<AppState> make_state(std::vector<fs::path> registered = {}) {
    WorkspaceRoots roots{root_, {root_}};
    for (auto& path : registered) roots.roots.push_back(std::move(path));
    AppState::Parts parts{std::move(roots), event_bus::EventBus::create(4096), model_, {}, {},
                          morvaine::testing::blocking_pool()};
    return std::make_shared<AppState>(std::move(parts));
  }

  // The session functions called with arguments built outside the awaiting coroutine,
  // so test coroutines await only calls whose arguments are plain variables (a GCC 12
  // pitfall, see morvaine/platform/task.hpp).
  static boost::asio::awaitable<SessionIdResult> create(const std::shared_ptr<AppState>& state,
                                                        const std::string& json) {
    return create_session(state, read_body<CreateSessionBody>(json));
  }
  static boost::asio::awaitable<SessionIdResult> follow(const std::shared_ptr<AppState>& state,
                                                        const platform::Uuid& prior, const std::string& message) {
    ContinueSessionBody body;
    body.message = message;
    return continue_session(state, prior, std::move(body));
  }
  static boost::asio::awaitable<HttpResponse> steer(const std::shared_ptr<AppState>& state, const platform::Uuid& id,
                                                    const std::string& message) {
    SteerBody body;
    body.message = message;
    return steer_session(state, id, std::move(body));
  }

  //! A copy of the session's entry (it must exist).
  static boost::asio::awaitable<SessionEntry> entry_of(std::shared_ptr<AppState> state, platform::Uuid id) {
    co_return state->sessions().store().find(id).value();
  }

  static boost::asio::awaitable<std::vector<model_client::ChatMessage>> transcript_of(std::shared_ptr<AppState> state,
                                                                                    platform::Uuid id) {
    SessionEntry entry = co_await entry_of(state, id);
    auto messages = co_await entry.transcript->lock();
    co_return *messages;
  }

  static boost::asio::awaitable<platform::Json> status_of(std::shared_ptr<AppState> state, platform::Uuid id) {
    HttpResponse response = co_await get_session(state, id);
    EXPECT_EQ(response.status, 200u);
    co_return platform::Json::parse(response.body);
  }

  //! Inserts an entry made by hand (a state the routes cannot reach on demand).
  static boost::asio::awaitable<void> insert(std::shared_ptr<AppState> state, platform::Uuid id, SessionEntry entry) {
    state->sessions().store().insert(id, std::move(entry));
    co_return;
  }

  //! Waits until every session run has stored its report and written its file.
  static boost::asio::awaitable<void> runs_done(const std::shared_ptr<AppState>& state) {
    return state->sessions().runs().wait_all();
  }

  //! The type of every event the session's log holds, read from its text.
  static std::vector<std::string> logged_types(const SessionEntry& entry) {
    std::vector<std::string_view> texts;
    entry.event_log->texts(0, SIZE_MAX, texts);
    std::vector<std::string> types;
    for (const std::string_view text : texts) types.push_back(platform::Json::parse(text).at("type").get<std::string>());
    return types;
  }

  fs::path session_file(const platform::Uuid& id) const {
    return tmp_ / "state" / "sessions" / (platform::to_string(id) + ".json");
  }

  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  fs::path tmp_;
  fs::path root_;
  fs::path other_;
};

}  // namespace morvaine::api_gateway::testing
