/*
 * Tests PendingRequests, which maps a request id to a one-shot sender whose receiver an awaiting
 * coroutine holds. register_request returns the receiver, and resolve hands a Json to it and drops
 * the entry. remove, or registering the same id again, closes the earlier receiver, which then
 * yields an empty answer. Copies share one map, and resolve_for_session checks the owning session
 * when one was given.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "morvaine/event_bus/pending.hpp"

namespace morvaine::event_bus {
namespace {

namespace asio = boost::asio;
using platform::Json;
using Answer = std::optional<Json>;

// Runs the waiter on `ioc` and records what it yields, and on which thread.
struct Waiter {
  // The outer optional stays empty until the waiter finishes; the inner one is empty when the
  // request was closed without an answer.
  std::optional<Answer> answer;
  std::thread::id thread;
};

// Nothing is recorded until ioc runs. An exception from the coroutine is rethrown out of ioc.run,
// which fails the test.
std::shared_ptr<Waiter> wait_on(asio::io_context& ioc, platform::OneShotReceiver<Json> rx) {
  auto out = std::make_shared<Waiter>();
  asio::co_spawn(
      ioc,
      [](std::shared_ptr<Waiter> out, platform::OneShotReceiver<Json> rx) -> asio::awaitable<void> {
        out->answer = co_await rx.wait();
        out->thread = std::this_thread::get_id();
      }(out, std::move(rx)),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  return out;
}

TEST(PendingRequests, AnAnswerReachesItsWaiterOnce) {
  asio::io_context ioc;
  PendingRequests pending;
  auto waiter = wait_on(ioc, pending.register_request("req-1"));
  // The answer is given before ioc runs and still reaches the waiter later; resolve is false on a
  // repeat and for an unknown id.
  EXPECT_TRUE(pending.resolve("req-1", Json(true)));
  EXPECT_FALSE(pending.resolve("req-1", Json(false)));  // the entry is gone
  EXPECT_FALSE(pending.resolve("never-registered", Json(1)));
  ioc.run();
  ASSERT_TRUE(waiter->answer);
  EXPECT_EQ(*waiter->answer, Answer(Json(true)));
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingRequests, RegisteringAnIdAgainClosesTheEarlierWaiter) {
  asio::io_context ioc;
  PendingRequests pending;
  auto first = wait_on(ioc, pending.register_request("same"));
  // Because the map is shared, registering "same" through the copy replaces the entry that pending
  // sees.
  auto copy = pending;  // copies share the map
  auto second = wait_on(ioc, copy.register_request("same"));
  // poll runs only ready work: the first waiter finishes with an empty answer, while the second
  // stays parked.
  ioc.poll();
  ASSERT_TRUE(first->answer);
  EXPECT_EQ(*first->answer, std::nullopt);  // closed notice at once
  EXPECT_FALSE(second->answer);
  EXPECT_TRUE(pending.resolve("same", Json{{"choice", "run"}}));
  // restart is required before run can be called on an io_context that has already stopped.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(*second->answer, Answer(Json{{"choice", "run"}}));
}

TEST(PendingRequests, ResolvingForAWaiterThatHasGoneFailsAndLeavesNoEntry) {
  PendingRequests pending;
  { auto gone = pending.register_request("req"); }
  EXPECT_EQ(pending.size(), 1u);  // no expiry: the entry stays until resolved
  EXPECT_FALSE(pending.resolve("req", Json("late")));
  EXPECT_FALSE(pending.resolve("req", Json("later")));
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingRequests, RemoveDropsTheEntryAndClosesItsWaiter) {
  asio::io_context ioc;
  PendingRequests pending;
  auto waiter = wait_on(ioc, pending.register_request("req"));
  // remove is true only while the entry exists, and afterwards resolve finds nothing.
  EXPECT_TRUE(pending.remove("req"));
  EXPECT_FALSE(pending.remove("req"));
  EXPECT_FALSE(pending.resolve("req", Json(1)));
  ioc.run();
  EXPECT_EQ(*waiter->answer, std::nullopt);
}

TEST(PendingRequests, AnAnswerFromAnotherThreadWakesTheWaiterOnItsOwn) {
  asio::io_context ioc;
  PendingRequests pending;
  auto waiter = wait_on(ioc, pending.register_request("cross"));
  ioc.poll();  // the waiter is parked
  ASSERT_FALSE(waiter->answer);
  bool resolved = false;
  std::thread([&] { resolved = pending.resolve("cross", Json{{"answer", "yes"}}); }).join();
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(resolved);
  EXPECT_EQ(*waiter->answer, Answer(Json{{"answer", "yes"}}));
  EXPECT_EQ(waiter->thread, std::this_thread::get_id());
}

}  // namespace
// A request registered with an owner accepts resolve_for_session only from that session; a wrong
// session returns false and leaves the entry in place. A request without an owner accepts any
// session.
TEST(PendingRequests, AnOwnedRequestIgnoresAnswersPostedForAnotherSession) {
  asio::io_context ioc;
  PendingRequests pending;
  const auto owner = morvaine::platform::new_uuid_v4();
  const auto other = morvaine::platform::new_uuid_v4();
  auto waiter = wait_on(ioc, pending.register_request("owned", owner));
  auto unowned = wait_on(ioc, pending.register_request("elicit"));

  EXPECT_FALSE(pending.resolve_for_session("owned", other, Json("wrong session")));
  EXPECT_EQ(pending.size(), 2u);  // still pending for its own session
  EXPECT_TRUE(pending.resolve_for_session("owned", owner, Json("right")));
  EXPECT_TRUE(pending.resolve_for_session("elicit", other, Json("any session")));
  ioc.run();
  EXPECT_EQ(*waiter->answer, Answer(Json("right")));
  EXPECT_EQ(*unowned->answer, Answer(Json("any session")));
}

}  // namespace morvaine::event_bus
