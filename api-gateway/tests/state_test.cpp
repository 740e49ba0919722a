#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "routes/routes.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::api_gateway {
namespace {

namespace fs = std::filesystem;
using morvaine::testing::run_sync;

using morvaine::testing::TempDir;

std::shared_ptr<AppState> make_state(WorkspaceRoots roots) {
  return std::make_shared<AppState>(AppState::Parts{std::move(roots), event_bus::EventBus::create(16), nullptr, {}});
}

TEST(WorkspaceRoots, CollectsCanonicalRootsWithoutDuplicates) {
  TempDir tmp;
  const auto a = tmp.make("a");
  const auto b = tmp.make("b");
  const auto c = tmp.make("c");
  fs::create_directory_symlink(b, tmp.path() / "link-to-b");
  const std::string extra = ":" + b.string() + "::" + a.string() + ":" + (tmp.path() / "missing").string() + ":" +
                            b.string() + "/:" + (tmp.path() / "link-to-b").string() + ":" +
                            (tmp.path() / "a/../c").string() + ":";
  const auto roots = collect_workspace_roots(tmp.path() / "a/./", extra);
  EXPECT_EQ(roots.root, a);
  EXPECT_EQ(roots.roots, (std::vector<fs::path>{a, b, c}));

  // A default root that cannot be canonicalised is kept exactly as given.
  const auto kept = collect_workspace_roots(tmp.path() / "gone//x", std::nullopt);
  EXPECT_EQ(kept.root, tmp.path() / "gone//x");
  EXPECT_EQ(kept.roots, std::vector<fs::path>{kept.root});
}

TEST(ResolveRoot, AcceptsPathsUnderRegisteredRootsOnly) {
  TempDir tmp;
  const auto w = tmp.make("w");
  const auto sub = tmp.make("w/sub");
  const auto wx = tmp.make("wx");
  fs::create_directory_symlink(sub, tmp.path() / "outside-link");
  auto state = make_state({w, {w}});

  struct Case {
    std::optional<std::string> requested;
    std::optional<fs::path> accepted;
    std::optional<RootError> error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, w, {}},
      {"", w, {}},
      {w.string(), w, {}},
      {w.string() + "/", w, {}},
      {sub.string(), sub, {}},
      {(w / "sub/../sub/.").string(), sub, {}},
      {(tmp.path() / "outside-link").string(), sub, {}},
      {wx.string(), {}, RootError::not_allowed},
      {"/", {}, RootError::not_allowed},
      {(w / "missing").string(), {}, RootError::unknown_root},
      {"   ", {}, RootError::unknown_root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("<absent>"));
    const auto result = resolve_root(*state, c.requested);
    if (c.accepted) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.accepted);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    }
  }
  EXPECT_EQ(root_error_text(RootError::unknown_root), "unknown root");
  EXPECT_EQ(root_error_text(RootError::not_allowed), "root not allowed (register it first)");

  // The default root is handed out unchecked, even when it has gone.
  auto gone = make_state({tmp.path() / "never-there", {tmp.path() / "never-there"}});
  EXPECT_EQ(*resolve_root(*gone, std::nullopt), tmp.path() / "never-there");
}

TEST(AppState, RegisteringARootTwiceAddsItOnce) {
  TempDir tmp;
  const auto w = tmp.make("w");
  const auto other = tmp.make("other");
  auto state = make_state({w, {w}});
  EXPECT_FALSE(run_sync(state->register_root(w / "")));
  EXPECT_TRUE(run_sync(state->register_root(other)));
  EXPECT_FALSE(run_sync(state->register_root(other)));
  EXPECT_EQ(state->roots(), (std::vector<fs::path>{w, other}));
  EXPECT_TRUE(resolve_root(*state, other.string()));
}

// A hub that counts its loads, to see who loads what.
struct CountingHub {
  static inline std::atomic<int> loads{0};
  static boost::asio::awaitable<void> reload(std::shared_ptr<CountingHub>, fs::path) {
    ++loads;
    co_return;
  }
};

TEST(HubMap, OneHubPerRootComparedByComponents) {
  HubMap<CountingHub> hubs([] { return std::make_shared<CountingHub>(); });
  CountingHub::loads = 0;
  auto plain = hubs.hub_for_root("/w");
  EXPECT_EQ(hubs.hub_for_root("/w/"), plain);
  EXPECT_EQ(hubs.hub_for_root("/w//./"), plain);
  EXPECT_NE(hubs.hub_for_root("/wx"), plain);
  EXPECT_EQ(CountingHub::loads, 0);  // hub_for_root never loads

  // ensure_hub loads a hub that nobody loaded, once; a loaded one is returned as it is.
  auto fresh = run_sync(hubs.ensure_hub("/v"));
  EXPECT_EQ(CountingHub::loads, 1);
  EXPECT_EQ(run_sync(hubs.ensure_hub("/v/")), fresh);
  EXPECT_EQ(run_sync(hubs.ensure_hub("/w")), plain);
  EXPECT_EQ(run_sync(hubs.ensure_hub("/w")), plain);
  EXPECT_EQ(CountingHub::loads, 2);
  // A reload loads again, whatever was loaded before.
  EXPECT_EQ(run_sync(hubs.reload("/w/.")), plain);
  EXPECT_EQ(CountingHub::loads, 3);
  EXPECT_EQ(hubs.size(), 3u);
}

// A hub whose loads wait until the test opens the gate.
struct GatedHub {
  static inline int loads = 0;
  static inline bool open = false;
  static inline boost::asio::steady_timer* gate = nullptr;
  static boost::asio::awaitable<void> reload(std::shared_ptr<GatedHub>, fs::path) {
    if (!open) {
      boost::system::error_code ignored;
      co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    ++loads;
  }
};

TEST(HubMap, NeedingALoadedHubWaitsForTheLoadThatRuns) {
  boost::asio::io_context io;
  boost::asio::steady_timer gate(io, boost::asio::steady_timer::time_point::max());
  GatedHub::gate = &gate;
  HubMap<GatedHub> hubs([] { return std::make_shared<GatedHub>(); });
  bool reloaded = false;
  bool ensured = false;
  auto reload = [&]() -> boost::asio::awaitable<void> {
    (void)co_await hubs.reload("/r");
    reloaded = true;
  };
  auto ensure = [&]() -> boost::asio::awaitable<void> {
    (void)co_await hubs.ensure_hub("/r/");
    ensured = true;
  };
  boost::asio::co_spawn(io, reload(), boost::asio::detached);
  boost::asio::co_spawn(io, ensure(), boost::asio::detached);
  io.poll();
  EXPECT_FALSE(ensured);  // the load has not finished
  GatedHub::open = true;
  gate.cancel();
  io.run();
  EXPECT_TRUE(reloaded);
  EXPECT_TRUE(ensured);
  EXPECT_EQ(GatedHub::loads, 1);  // the waiter did not load it again
}

TEST(SessionRecords, LogIsSharedByItsHandles) {
  auto log = std::make_shared<orchestrator::SessionEventLog>();
  const std::shared_ptr<orchestrator::SessionEventLog> shared = log;
  const auto id = platform::new_uuid_v4();
  EXPECT_TRUE(log->record(event_bus::SessionEvent::create(id, std::nullopt, event_bus::Token{"a"})));
  EXPECT_TRUE(shared->record(event_bus::SessionEvent::create(id, std::nullopt, event_bus::Token{"b"})));
  std::vector<std::string_view> texts;
  shared->texts(0, SIZE_MAX, texts);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[1].find(R"("text":"b")"), std::string_view::npos);
  EXPECT_EQ(orchestrator::SessionEventLog{}.size(), 0u);
}

TEST(Routes, HealthAndSessionIdReplies) {
  ::setenv("MORVAINE_ORCH_BUILD", "abc", 1);
  auto reply = health();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"build":"abc","pid":)" + std::to_string(::getpid()) + R"(,"status":"ok"})");
  ::setenv("MORVAINE_ORCH_BUILD", "\xff", 1);
  EXPECT_TRUE(health().body.starts_with(R"({"build":"","pid":)"));
  ::unsetenv("MORVAINE_ORCH_BUILD");
  EXPECT_TRUE(health().body.starts_with(R"({"build":"","pid":)"));

  const auto id = *platform::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const auto ok = session_id_reply(id);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.headers.find("content-type"), "application/json");
  EXPECT_EQ(ok.body, R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  const auto refused = session_id_reply(RouteError{400, "at least one agent is required"});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "at least one agent is required");
  EXPECT_EQ(refused.headers.find("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace morvaine::api_gateway
