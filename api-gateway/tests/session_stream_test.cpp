// The replay log and the event stream, driven through a recording socket so that the
// moments that matter (a stream falling a whole ring behind, a run storing its outcomes
// without `session_completed`) happen exactly when the test says.
#include "sessions/stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/path_router.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {
namespace {

namespace asio = boost::asio;
using event_bus::SessionEvent;
using orchestrator::SessionEntry;
using orchestrator::SessionEventLog;
using morvaine::testing::run_sync;

std::shared_ptr<AppState> state_with_bus(std::size_t capacity) {
  AppState::Parts parts{WorkspaceRoots{"/", {"/"}}, event_bus::EventBus::create(capacity), nullptr, {}, {},
                        morvaine::testing::blocking_pool()};
  return std::make_shared<AppState>(std::move(parts));
}

SessionEvent token(const platform::Uuid& session, std::string text) {
  return SessionEvent::create(session, std::nullopt, event_bus::Token{std::move(text)});
}
SessionEvent completed(const platform::Uuid& session) {
  return SessionEvent::create(session, std::nullopt, event_bus::SessionCompleted{1, 0});
}

//! Records frames; runs a test's hook at each ping.
class RecordingSocket final : public StreamSocket {
 public:
  asio::awaitable<bool> send_text(std::string_view text) override {
    frames.emplace_back(text);
    co_return true;
  }
  asio::awaitable<bool> ping() override {
    ++pings;
    if (on_ping) co_await on_ping(pings);
    co_return pings < max_pings;
  }

  std::vector<std::string> frames;
  int pings = 0;
  int max_pings = 1000;
  std::function<asio::awaitable<void>(int)> on_ping;
};

constexpr StreamTiming kFastPings{std::chrono::milliseconds(1)};

//! A running session whose events the bus records into its log, as creation does.
platform::Uuid add_running_session(AppState& state) {
  const auto id = platform::new_uuid_v4();
  SessionEntry entry;
  entry.event_log = state.sessions().start_event_log(id);
  state.sessions().store().insert(id, std::move(entry));
  return id;
}

std::vector<std::string> texts(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.serialize());
  return out;
}

//! Every text the log holds, in its order.
std::vector<std::string> logged(const SessionEventLog& log) {
  std::vector<std::string_view> views;
  log.texts(0, SIZE_MAX, views);
  return {views.begin(), views.end()};
}

//! The text a token event carries, read from the event's JSON.
std::string token_text(const std::string& json) { return nlohmann::json::parse(json).at("text").get<std::string>(); }

TEST(SessionEventLog, RecordsOnlyItsSessionFromItsStartUntilCompletion) {
  auto state = state_with_bus(16);
  const auto early = platform::new_uuid_v4();
  state->bus.publish(token(early, "before the log"));  // nobody records this one
  const auto log = state->sessions().start_event_log(early);
  const auto other = platform::new_uuid_v4();
  const auto other_log = state->sessions().start_event_log(other);

  std::vector<SessionEvent> mine = {token(early, "a"), completed(early)};
  state->bus.publish(mine[0]);
  state->bus.publish(token(other, "theirs"));
  state->bus.publish(mine[1]);
  state->bus.publish(token(early, "after the end"));
  // No subscriber at all: the log is filled at publish time all the same.
  EXPECT_EQ(logged(*log), texts(mine));
  EXPECT_EQ(other_log->size(), 1u);
  // The finished session's recorder let go; the other one still records.
  EXPECT_EQ(state->bus.session_sink_count(), 1u);
}

TEST(SessionEventLog, KeepsPublicationOrderAcrossPublishingThreads) {
  auto state = state_with_bus(4);
  const auto id = platform::new_uuid_v4();
  const auto log = state->sessions().start_event_log(id);
  auto rx = state->bus.subscribe();
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) state->bus.publish(token(id, std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  const auto events = logged(*log);
  ASSERT_EQ(events.size(), 4u * kPerThread);
  // Each publisher's events in its order, and the ring's tail in the log's order.
  std::vector<int> next(4, 0);
  for (const auto& e : events) {
    const auto text = token_text(e);
    const int t = text[0] - '0';
    EXPECT_EQ(text.substr(2), std::to_string(next[t]++));
  }
  std::vector<std::string> ring;
  while (auto got = rx.try_recv()) {
    if (got->status == event_bus::RecvStatus::value) ring.push_back(got->value->serialize());
  }
  ASSERT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring, std::vector<std::string>(events.end() - 4, events.end()));
}

// Writers racing over chunk boundaries: every event kept once, each writer's in its
// order, and each text the event's own JSON; nothing after `session_completed`.
TEST(SessionEventLog, KeepsEveryEventAndItsTextAcrossChunksWithRacingWriters) {
  SessionEventLog log;
  const auto id = platform::new_uuid_v4();
  constexpr int kPerThread = 700;  // several chunks each
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(log.record(token(id, std::to_string(t) + ":" + std::to_string(i))));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(log.record(completed(id)));
  EXPECT_FALSE(log.record(token(id, "after the end")));

  const auto events = logged(log);
  ASSERT_EQ(events.size(), 3u * kPerThread + 1);
  ASSERT_EQ(log.size(), events.size());
  std::vector<int> next(3, 0);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto text = token_text(events[i]);
    const int t = text[0] - '0';
    EXPECT_EQ(text.substr(2), std::to_string(next[t]++));
  }
  const auto last = nlohmann::json::parse(events.back());
  EXPECT_EQ(last.at("type"), "session_completed");
  std::vector<std::string_view> views;
  EXPECT_FALSE(log.texts(0, events.size() - 1, views));  // stops short of the end
  views.clear();
  EXPECT_TRUE(log.texts(0, SIZE_MAX, views));
  EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), events);
}

TEST(SessionStream, UnknownSessionGetsOneInterruptedFrame) {
  auto state = state_with_bus(16);
  const auto id = platform::new_uuid_v4();
  RecordingSocket socket;
  run_sync(stream_session_events(socket, state, id, kFastPings));
  ASSERT_EQ(socket.frames.size(), 1u);
  auto frame = platform::Json::parse(socket.frames[0]);
  EXPECT_EQ(frame["session_id"], platform::to_string(id));
  EXPECT_TRUE(frame["agent_id"].is_null());
  EXPECT_EQ(frame["type"], "agent_failed");
  EXPECT_EQ(frame["name"], "session");
  EXPECT_EQ(frame["error"],
            "Session interrupted \u2014 the agent service restarted. Send a new follow-up to continue.");
  EXPECT_EQ(socket.pings, 0);
}

TEST(SessionStream, CompletedSessionIsReplayedWholeThenEnds) {
  auto state = state_with_bus(16);
  const auto id = add_running_session(*state);
  std::vector<SessionEvent> events;
  for (int i = 0; i < 600; ++i) events.push_back(token(id, "t" + std::to_string(i)));
  events.push_back(completed(id));
  for (const auto& e : events) state->bus.publish(e);

  RecordingSocket socket;
  run_sync(stream_session_events(socket, state, id, kFastPings));
  EXPECT_EQ(socket.frames, texts(events));
  EXPECT_EQ(socket.pings, 0);
}

TEST(SessionStream, SessionWithOutcomesButNoCompletionEndsAfterItsHistory) {
  // A restored session (empty log) and a run that crashed before `session_completed`:
  // both hold empty outcomes and must not ping for ever.
  auto state = state_with_bus(16);
  const auto id = add_running_session(*state);
  const auto started = SessionEvent::create(id, std::nullopt, event_bus::SessionStarted{"goal"});
  state->bus.publish(started);
  state->sessions().store().finish(id, std::make_shared<const orchestrator::SessionRunResult>());

  RecordingSocket socket;
  run_sync(stream_session_events(socket, state, id, kFastPings));
  EXPECT_EQ(socket.frames, std::vector<std::string>{started.serialize()});
  EXPECT_EQ(socket.pings, 0);
}

TEST(SessionStream, LiveStreamEndsOnceItsRunStoresOutcomes) {
  auto state = state_with_bus(16);
  const auto id = add_running_session(*state);
  RecordingSocket socket;
  const auto late = token(id, "published just before the crash");
  socket.on_ping = [&](int n) -> asio::awaitable<void> {
    if (n != 2) co_return;
    state->bus.publish(late);
    state->sessions().store().finish(id, std::make_shared<const orchestrator::SessionRunResult>());
  };
  run_sync(stream_session_events(socket, state, id, kFastPings));
  EXPECT_EQ(socket.pings, 2);
  EXPECT_EQ(socket.frames, std::vector<std::string>{late.serialize()});
}

TEST(SessionStream, StreamThatFallsARingBehindFillsTheGapFromTheLog) {
  auto state = state_with_bus(16);
  const auto id = add_running_session(*state);
  const auto other = platform::new_uuid_v4();
  std::vector<SessionEvent> expected = {token(id, "before the stream")};
  state->bus.publish(expected[0]);
  for (int i = 0; i < 500; ++i) expected.push_back(token(id, "burst " + std::to_string(i)));
  expected.push_back(completed(id));

  RecordingSocket socket;
  // At the first ping (the stream is live and waiting), far more than a ring of events
  // is published at once, the session's completion among them: the subscription lags.
  socket.on_ping = [&](int n) -> asio::awaitable<void> {
    if (n != 1) co_return;
    for (std::size_t i = 1; i < expected.size(); ++i) {
      state->bus.publish(token(other, "noise"));
      state->bus.publish(expected[i]);
    }
    co_return;
  };
  run_sync(stream_session_events(socket, state, id, kFastPings));
  EXPECT_EQ(socket.frames, texts(expected));
}

TEST(SessionStream, ConcurrentPublishingArrivesOnceAndInOrder) {
  auto state = state_with_bus(64);
  const auto id = add_running_session(*state);
  const auto other = add_running_session(*state);
  std::vector<SessionEvent> expected;
  for (int i = 0; i < 3000; ++i) expected.push_back(token(id, std::to_string(i)));
  expected.push_back(completed(id));
  // Publishing overlaps the lookup, the replay and the live phase, beside another
  // session's; with pauses, in which the stream catches up and waits.
  const auto pause_now_and_then = [](int i) {
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread publisher([&] {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      state->bus.publish(expected[i]);
      pause_now_and_then(static_cast<int>(i));
    }
  });
  std::thread neighbour([&] {
    for (int i = 0; i < 3000; ++i) {
      state->bus.publish(token(other, "noise"));
      pause_now_and_then(i);
    }
  });
  RecordingSocket socket;
  // No tick within the test: an event whose wake-up got lost would wait for the next
  // one, and show as a ping.
  run_sync(stream_session_events(socket, state, id, StreamTiming{std::chrono::seconds(20)}));
  publisher.join();
  neighbour.join();
  EXPECT_EQ(socket.frames, texts(expected));
  EXPECT_EQ(socket.pings, 0);
}

TEST(SessionStream, PingsWhileIdleAndEndsWhenASendFails) {
  auto state = state_with_bus(16);
  const auto id = add_running_session(*state);
  const auto log_users = [&] {
    return state->sessions().store().visit(id, [](SessionEntry* entry) { return entry->event_log.use_count(); });
  };
  const auto users_before = log_users();
  RecordingSocket socket;
  socket.max_pings = 3;  // the third ping finds the client gone
  run_sync(stream_session_events(socket, state, id, kFastPings));
  EXPECT_EQ(socket.pings, 3);
  EXPECT_TRUE(socket.frames.empty());
  // Nothing of the ended stream still waits on the log.
  EXPECT_EQ(log_users(), users_before);
}

TEST(SessionStream, RouteRefusesWhatIsNotAnUpgrade) {
  auto state = state_with_bus(16);
  Router router;
  router.get("/v1/orchestrator/sessions/:id/stream", stream_session(state));
  const std::string path = "/v1/orchestrator/sessions/" + platform::to_string(platform::new_uuid_v4()) + "/stream";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields good = {{"Connection", "keep-alive, Upgrade"},
                       {"Upgrade", "WebSocket"},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](std::string_view name, std::string value = {}) {
    Fields out;
    for (const auto& f : good) {
      if (f.first != name) {
        out.push_back(f);
      } else if (!value.empty()) {
        out.emplace_back(f.first, value);
      }
    }
    return out;
  };
  struct Case {
    std::string name, method, target;
    Fields fields;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"bad id", "GET", "/v1/orchestrator/sessions/nope/stream", {}, 400, ""},
      {"head", "HEAD", path, good, 405, "Request method must be `GET`"},
      {"plain get", "GET", path, {}, 400, "Connection header did not include 'upgrade'"},
      {"no upgrade token", "GET", path, without("Connection", "keep-alive"), 400,
       "Connection header did not include 'upgrade'"},
      {"other protocol", "GET", path, without("Upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
      {"version 8", "GET", path, without("Sec-WebSocket-Version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", "GET", path, without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {"upgrade", "GET", path, good, 101, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{c.method, c.target, 11, {}};
    for (const auto& [k, v] : c.fields) request.headers.add(k, v);
    FixedBody body;
    auto response = run_sync(router.handle(request, body));
    EXPECT_EQ(response.status, c.status);
    if (c.name == "bad id") {
      EXPECT_TRUE(response.body.starts_with("Invalid URL: ")) << response.body;
    } else {
      EXPECT_EQ(response.body, c.body);
    }
    EXPECT_EQ(response.upgrade != nullptr, c.status == 101);
  }
}

}  // namespace
}  // namespace morvaine::api_gateway
