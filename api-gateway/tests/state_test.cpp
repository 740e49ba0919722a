/*
 * Checks the gateway's shared state: how workspace roots are collected and made canonical, how a
 * requested root is resolved against the registered ones, how registering adds a root only once,
 * how HubMap hands out and loads one hub per root, and the health and session-id replies. Each
 * test builds its own AppState through make_state over fresh temporary folders, so no test sees
 * another's roots or hubs. The HubMap test drives its coroutines by hand on a local io_context:
 * poll runs only ready work, and a timer serves as a gate that keeps each load half done until the
 * test releases it.
 */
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
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::api_gateway {
namespace {

namespace fs = std::filesystem;
using morvaine::testing::run_sync;

using morvaine::testing::TempDir;

// Builds an AppState over the given roots with an event bus created with 16 and the shared test
// blocking pool, leaving the other parts null or default-constructed.
std::shared_ptr<AppState> make_state(WorkspaceRoots roots) {
  return std::make_shared<AppState>(AppState::Parts{std::move(roots), event_bus::EventBus::create(16), nullptr, {}, {},
                                                    morvaine::testing::blocking_pool()});
}

// Expects the default root first, then each distinct canonical folder once, in the order first
// seen; empty items, missing folders and aliases of folders already seen are dropped.
TEST(WorkspaceRoots, CollectsCanonicalRootsWithoutDuplicates) {
  TempDir tmp;
  const auto a = tmp.make("a");
  const auto b = tmp.make("b");
  const auto c = tmp.make("c");
  fs::create_directory_symlink(b, tmp.path() / "link-to-b");
  // Traced: the items are empty, b, empty, a, missing, b/, link-to-b and a/../c. With the default
  // a first, b is added and c is added last; a, b/ and the link repeat known folders, and missing
  // cannot be made canonical. The result is {a, b, c}.
  const std::string extra = ":" + b.string() + "::" + a.string() + ":" + (tmp.path() / "missing").string() + ":" +
                            b.string() + "/:" + (tmp.path() / "link-to-b").string() + ":" +
                            (tmp.path() / "a/../c").string() + ":";
  // The trailing "./" on the default root is removed by canonicalisation, so the root compares
  // equal to a.
  const auto roots = collect_workspace_roots(tmp.path() / "a/./", extra);
  EXPECT_EQ(roots.root, a);
  EXPECT_EQ(roots.roots, (std::vector<fs::path>{a, b, c}));

  // A default root that cannot be canonicalised is kept exactly as given.
  const auto kept = collect_workspace_roots(tmp.path() / "gone//x", std::nullopt);
  // A missing default keeps even its doubled slash, and it is still the only entry in roots.
  EXPECT_EQ(kept.root, tmp.path() / "gone//x");
  EXPECT_EQ(kept.roots, std::vector<fs::path>{kept.root});
}

// Resolution accepts a path only when it lies under a registered root after canonicalisation; w is
// the only root registered here.
TEST(ResolveRoot, AcceptsPathsUnderRegisteredRootsOnly) {
  TempDir tmp;
  const auto w = tmp.make("w");
  const auto sub = tmp.make("w/sub");
  const auto wx = tmp.make("wx");
  fs::create_directory_symlink(sub, tmp.path() / "outside-link");
  auto state = make_state({w, {w}});

  // Each case has either an accepted path or an error; an absent requested value stands for a
  // request that names no root.
  struct Case {
    std::optional<std::string> requested;
    std::optional<fs::path> accepted;
    std::optional<RootError> error;
  };
  // An absent or empty request gives the default root. A path below w is returned in canonical
  // form, even when it is reached through a link that lives outside w. An existing folder outside
  // every root is not_allowed; wx shows that the check compares whole path components, not a text
  // prefix of w. A path that cannot be made canonical, such as a missing folder or plain spaces,
  // is unknown_root.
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
    // Labels any failure with the requested text, or "<absent>" when there is none.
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
  // Dereferenced without a check, because the test expects the default root to be returned even
  // though it was never created.
  EXPECT_EQ(*resolve_root(*gone, std::nullopt), tmp.path() / "never-there");
}

// register_root returns true only when it adds a root; w / "" is w with a trailing slash, so it
// counts as already present.
TEST(AppState, RegisteringARootTwiceAddsItOnce) {
  TempDir tmp;
  const auto w = tmp.make("w");
  const auto other = tmp.make("other");
  auto state = make_state({w, {w}});
  EXPECT_FALSE(run_sync(state->register_root(w / "")));
  EXPECT_TRUE(run_sync(state->register_root(other)));
  EXPECT_FALSE(run_sync(state->register_root(other)));
  // A newly added root is listed after the default, and it then resolves as a requested root.
  EXPECT_EQ(state->roots(), (std::vector<fs::path>{w, other}));
  EXPECT_TRUE(resolve_root(*state, other.string()));
}

// A hub whose loads write their entries at once and then wait, connecting, until the
// test opens the gate: who waits for what shows in when each caller gets its hub.
struct StagedHub {
  // The written timer never expires on its own, so its waiters wake only when reload cancels it.
  explicit StagedHub(boost::asio::io_context& io) : written(io, boost::asio::steady_timer::time_point::max()) {}

  // Shared by all StagedHub instances and counted on each reload; the test resets it before use.
  static inline int loads = 0;
  // The gate that every reload waits on after writing its entries; the test points it at its own
  // timer before any load starts.
  static inline boost::asio::steady_timer* connecting = nullptr;

  bool loaded() const { return entries_written; }
  // Returns at once if the entries are already written; otherwise it waits on written. The cancel
  // in reload ends that wait, and the resulting error is caught in woken rather than thrown.
  static boost::asio::awaitable<void> wait_loaded(std::shared_ptr<StagedHub> hub) {
    if (hub->entries_written) co_return;
    boost::system::error_code woken;
    co_await hub->written.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
  }
  // Counts the load, marks the entries written and cancels written to wake every wait_loaded
  // caller. It then stays suspended on the gate, standing for servers that are still connecting,
  // until the test cancels the gate.
  static boost::asio::awaitable<void> reload(std::shared_ptr<StagedHub> hub, fs::path) {
    ++loads;
    hub->entries_written = true;
    hub->written.cancel();
    boost::system::error_code opened;
    co_await connecting->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, opened));
  }

  bool entries_written = false;
  boost::asio::steady_timer written;
};

TEST(HubMap, OneHubPerRootAndNoCallerWaitsForServersToConnect) {
  boost::asio::io_context io;
  // Set to never expire, so the loads suspended on the gate stay suspended until gate.cancel
  // below.
  boost::asio::steady_timer gate(io, boost::asio::steady_timer::time_point::max());
  StagedHub::connecting = &gate;
  StagedHub::loads = 0;
  platform::TaskGroup background;
  // HubMap gets a factory for new hubs and the task group in which loads keep running in the
  // background.
  HubMap<StagedHub> hubs([&io] { return std::make_shared<StagedHub>(io); }, background);

  // Roots that differ only in trailing slashes, doubled slashes or "." share one hub; /wx is a
  // different name and gets its own hub.
  auto plain = hubs.hub_for_root("/w");
  EXPECT_EQ(hubs.hub_for_root("/w/"), plain);
  EXPECT_EQ(hubs.hub_for_root("/w//./"), plain);
  EXPECT_NE(hubs.hub_for_root("/wx"), plain);
  EXPECT_EQ(StagedHub::loads, 0);  // hub_for_root never loads

  // A hub nobody loaded is loaded in the background; two callers at once start one load
  // and both have the hub once its entries are written, its servers still connecting.
  std::vector<std::shared_ptr<StagedHub>> got;
  // Starts ensure_hub first and then awaits it, recording the hub each caller receives.
  auto ensure = [&](fs::path root) -> boost::asio::awaitable<void> {
    auto ensuring = hubs.ensure_hub(std::move(root));
    got.push_back(co_await std::move(ensuring));
  };
  boost::asio::co_spawn(io, ensure("/w"), boost::asio::detached);
  boost::asio::co_spawn(io, ensure("/w/."), boost::asio::detached);
  // poll runs ready handlers without blocking. Both callers finish because they wait only until
  // the entries are written, while the single load stays parked on the gate.
  io.poll();
  EXPECT_EQ(got, (std::vector<std::shared_ptr<StagedHub>>{plain, plain}));
  EXPECT_EQ(StagedHub::loads, 1);
  // The load started by ensure_hub is still held by the background group, since it is suspended on
  // the gate.
  EXPECT_EQ(background.running(), 1u);  // the load goes on

  // A loaded hub is returned as it is; a reload loads again.
  boost::asio::co_spawn(io, ensure("/w/"), boost::asio::detached);
  io.poll();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(StagedHub::loads, 1);
  auto reload = [&]() -> boost::asio::awaitable<void> {
    auto reloading = hubs.reload("/w");
    (void)co_await std::move(reloading);
  };
  // reload loads again even though the hub is loaded, which raises loads to 2; size stays 2, for
  // /w and the never-loaded /wx.
  boost::asio::co_spawn(io, reload(), boost::asio::detached);
  io.poll();
  EXPECT_EQ(StagedHub::loads, 2);
  EXPECT_EQ(hubs.size(), 2u);

  // Cancelling the gate lets both suspended reloads finish; run returns once no work is left, so
  // the background group ends empty.
  gate.cancel();
  io.run();
  EXPECT_EQ(background.running(), 0u);
}

// Both handles point to one log, so records made through either show up in the same texts, in
// order; a freshly built log has size 0.
TEST(SessionRecords, LogIsSharedByItsHandles) {
  auto log = std::make_shared<orchestrator::SessionEventLog>();
  const std::shared_ptr<orchestrator::SessionEventLog> shared = log;
  const auto id = platform::new_uuid_v4();
  EXPECT_TRUE(log->record(event_bus::SessionEvent::create(id, std::nullopt, event_bus::Token{"a"})));
  EXPECT_TRUE(shared->record(event_bus::SessionEvent::create(id, std::nullopt, event_bus::Token{"b"})));
  std::vector<std::string_view> texts;
  // Asks from index 0 with a count of SIZE_MAX, which reads every recorded text.
  shared->texts(0, SIZE_MAX, texts);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[1].find(R"("text":"b")"), std::string_view::npos);
  EXPECT_EQ(orchestrator::SessionEventLog{}.size(), 0u);
}

// The build is read from the environment on every call; a value that is not valid UTF-8 and an
// unset variable both give an empty build.
TEST(Routes, HealthAndSessionIdReplies) {
  ::setenv("MORVAINE_ORCH_BUILD", "abc", 1);
  auto reply = health();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"build":"abc","pid":)" + std::to_string(::getpid()) + R"(,"status":"ok"})");
  ::setenv("MORVAINE_ORCH_BUILD", "\xff", 1);
  EXPECT_TRUE(health().body.starts_with(R"({"build":"","pid":)"));
  ::unsetenv("MORVAINE_ORCH_BUILD");
  EXPECT_TRUE(health().body.starts_with(R"({"build":"","pid":)"));

  // Parsed from upper-case hex, but the reply prints the id in lower case.
  const auto id = *platform::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const auto ok = session_id_reply(id);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.headers.find("content-type"), "application/json");
  EXPECT_EQ(ok.body, R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  // An error reply carries its status and message as a plain-text body.
  const auto refused = session_id_reply(RouteError{400, "at least one agent is required"});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "at least one agent is required");
  EXPECT_EQ(refused.headers.find("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace morvaine::api_gateway
