/*
 * Tests spawn, TaskHandle and TaskGroup. It covers how join reports a task that completed, threw,
 * was aborted or caught its abort, and that an aborted task never starts. It also checks that join
 * works across threads, and which tasks end when handles are dropped, a group is cancelled or the
 * context dies. Small coroutines at the top stand for each way a task can end. The tests park them
 * on a context and read the outcome through join.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "async_test_support.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::platform {
namespace {

namespace asio = boost::asio;
using testing::run_until_idle;
using testing::spawn_on;

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<void> nothing() { co_return; }
asio::awaitable<int> boom() {
  co_await nothing();
  throw std::runtime_error("boom");
}
// Waits on a channel nobody sends on: only an abort ends it.
asio::awaitable<int> wait_forever(Receiver<int>& rx) {
  auto item = co_await rx.recv();
  co_return item.value_or(-1);
}
// Catches the system_error that an abort throws out of recv, so the task completes with 7 instead
// of counting as aborted.
asio::awaitable<int> shrug_off_cancellation(Receiver<int>& rx) {
  try {
    co_await rx.recv();
  } catch (const boost::system::system_error&) {
    co_return 7;  // the task decides what an abort means to it
  }
  co_return 0;
}

TEST(Task, JoinReportsHowTheTaskEnded) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  auto [tx2, rx2] = make_channel<int>();

  auto completed = spawn(ioc.get_executor(), answer());
  auto completed_void = spawn(ioc.get_executor(), nothing());
  auto faulted = spawn(ioc.get_executor(), boom());
  auto aborted = spawn(ioc.get_executor(), wait_forever(rx));
  auto caught = spawn(ioc.get_executor(), shrug_off_cancellation(rx2));
  run_until_idle(ioc);
  EXPECT_TRUE(completed.is_finished());
  EXPECT_FALSE(aborted.is_finished());
  aborted.abort();
  caught.abort();

  // Only four outcomes are collected, because the void task's outcome has a different type and is
  // checked inside the coroutine.
  auto outcomes = spawn_on(ioc, [](TaskHandle<int>& c, TaskHandle<void>& v, TaskHandle<int>& f, TaskHandle<int>& a,
                                   TaskHandle<int>& k) -> asio::awaitable<std::vector<TaskOutcome<int>>> {
    std::vector<TaskOutcome<int>> out;
    out.push_back(co_await c.join());
    auto void_outcome = co_await v.join();
    EXPECT_TRUE(void_outcome.completed());
    EXPECT_TRUE(void_outcome.value.has_value());
    out.push_back(co_await f.join());
    out.push_back(co_await a.join());
    out.push_back(co_await k.join());
    co_return out;
  }(completed, completed_void, faulted, aborted, caught));
  ioc.run();
  auto got = outcomes->get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].completed());
  EXPECT_EQ(got[0].value, 42);
  EXPECT_TRUE(got[1].faulted());
  EXPECT_EQ(got[1].fault, "boom");
  EXPECT_EQ(got[1].error_text(), "boom");
  EXPECT_FALSE(got[1].value);
  EXPECT_TRUE(got[2].aborted());
  // Every aborted task reports this same fixed text.
  EXPECT_EQ(got[2].error_text(), "task was cancelled");
  EXPECT_TRUE(got[3].completed());
  EXPECT_EQ(got[3].value, 7);
}

TEST(Task, AbortBeforeTheFirstRunSkipsTheBody) {
  asio::io_context ioc;
  bool ran = false;
  auto task = spawn(ioc.get_executor(), [](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  // The abort comes before the context ever runs, so the body never executes and ran stays false.
  task.abort();
  auto outcome = spawn_on(ioc, task.join());
  ioc.run();
  EXPECT_TRUE(outcome->get().aborted());
  EXPECT_FALSE(ran);
}

TEST(Task, JoinFromAnotherThreadWaitsForTheEnd) {
  Runtime runtime(1);
  auto [tx, rx] = make_channel<int>();
  auto task = spawn(runtime.executor(), [](Receiver<int> rx) -> asio::awaitable<int> {
    auto item = co_await rx.recv();
    co_return item.value_or(-1) * 2;
  }(std::move(rx)));

  asio::io_context ioc;
  // The task runs on the runtime's thread while join waits on this context. The send from the test
  // thread lets the task finish, and join resumes here with 21 doubled to 42.
  auto joined = spawn_on(ioc, task.join());
  run_until_idle(ioc);
  EXPECT_FALSE(joined->done);
  tx.send(21);
  ioc.run();
  auto outcome = joined->get();
  EXPECT_TRUE(outcome.completed());
  EXPECT_EQ(outcome.value, 42);
}

TEST(TaskGroup, CancelAllThenWaitAllEndsEveryTask) {
  Runtime runtime(2);
  TaskGroup group;
  std::vector<TaskHandle<int>> handles;
  std::vector<Sender<int>> senders;  // kept open: only the abort ends the waits
  std::vector<Receiver<int>> receivers;
  for (int i = 0; i < 4; ++i) {
    auto [t, r] = make_channel<int>();
    senders.push_back(std::move(t));
    receivers.push_back(std::move(r));
  }
  for (auto& r : receivers) handles.push_back(group.spawn(runtime.executor(), wait_forever(r)));
  auto quick = group.spawn(runtime.executor(), answer());
  // run_sync blocks until quick ends, so when running is checked only the four waiting tasks
  // remain.
  auto quick_outcome = morvaine::testing::run_sync(quick.join());  // ended before the cancellation
  EXPECT_EQ(quick_outcome.value, 42);
  EXPECT_EQ(group.running(), 4u);

  asio::io_context ioc;
  auto waited = spawn_on(ioc, [](TaskGroup& group) -> asio::awaitable<bool> {
    co_await group.wait_all();
    co_return true;
  }(group));
  run_until_idle(ioc);
  EXPECT_FALSE(waited->done);
  group.cancel_all();
  ioc.run();
  EXPECT_TRUE(waited->get());
  EXPECT_EQ(group.running(), 0u);
  for (auto& h : handles) EXPECT_TRUE(h.is_finished());

  auto outcomes = spawn_on(ioc, [](std::vector<TaskHandle<int>>& hs) -> asio::awaitable<std::vector<TaskEnd>> {
    std::vector<TaskEnd> ends;
    for (auto& h : hs) ends.push_back((co_await h.join()).end);
    co_return ends;
  }(handles));
  // run returned because the context ran out of work and left it stopped, so restart is needed
  // before it can run again.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(outcomes->get(), std::vector<TaskEnd>(4, TaskEnd::aborted));
}

asio::awaitable<void> wait_then_mark(Receiver<int>& rx, bool& done) {
  co_await rx.recv();
  done = true;
}

// A handle from `spawn` owns its task: dropped or overwritten, it aborts the task, unless
// the task was given up with `detach`. A group's task is the group's, whatever happens to
// the handle.
TEST(Task, DroppingAnOwningHandleAbortsTheTaskUnlessDetached) {
  asio::io_context ioc;
  const auto ex = ioc.get_executor();
  std::vector<std::pair<Sender<int>, Receiver<int>>> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(make_channel<int>());
  bool dropped = false, replaced = false, detached = false, grouped = false;
  TaskGroup group;
  {
    auto owning = spawn(ex, wait_then_mark(channels[0].second, dropped));
    auto reused = spawn(ex, wait_then_mark(channels[1].second, replaced));
    // Assigning a new handle aborts the task the old handle owned, just as dropping it would.
    reused = spawn(ex, nothing());
    auto given_up = spawn(ex, wait_then_mark(channels[2].second, detached));
    given_up.detach();
    // A detached handle is empty and converts to false.
    EXPECT_FALSE(given_up);
    group.spawn(ex, wait_then_mark(channels[3].second, grouped));
    run_until_idle(ioc);
  }
  // A second idle run lets the aborts caused by dropping the handles finish before any item is
  // sent.
  run_until_idle(ioc);
  // Every channel gets an item, so only tasks still waiting can set their flag; the dropped and
  // replaced tasks must already have ended.
  for (auto& [tx, rx] : channels) (void)tx.send(1);
  run_until_idle(ioc);
  EXPECT_FALSE(dropped);
  EXPECT_FALSE(replaced);
  EXPECT_TRUE(detached);
  EXPECT_TRUE(grouped);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, TasksWhoseHandlesWereDroppedRunToTheirEnd) {
  asio::io_context ioc;
  TaskGroup group;
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    group.spawn(ioc.get_executor(), [](int& finished) -> asio::awaitable<void> {
      co_await nothing();
      ++finished;
    }(finished));
  }
  auto waited = spawn_on(ioc, [](TaskGroup& group) -> asio::awaitable<bool> {
    // The three tasks have no handles at all, yet wait_all still waits for each of them to finish.
    co_await group.wait_all();
    co_return true;
  }(group));
  ioc.run();
  EXPECT_TRUE(waited->get());
  EXPECT_EQ(finished, 3);
}

TEST(TaskGroup, WaitAllOnAnEmptyGroupReturnsAtOnce) {
  TaskGroup group;
  EXPECT_TRUE(morvaine::testing::run_sync([](TaskGroup& g) -> asio::awaitable<bool> {
    co_await g.wait_all();
    co_return true;
  }(group)));
}

TEST(Task, ATaskDestroyedWithItsContextCountsAsAborted) {
  auto [tx, rx] = make_channel<int>();
  TaskHandle<int> task;
  TaskGroup group;
  {
    asio::io_context ioc;
    // The task lives on a context destroyed at the end of this block; both the handle and the
    // group must then see it as finished and aborted.
    task = group.spawn(ioc.get_executor(), wait_forever(rx));
    run_until_idle(ioc);
    EXPECT_FALSE(task.is_finished());
  }  // the parked coroutine is destroyed with its context
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(group.running(), 0u);
  auto outcome = morvaine::testing::run_sync(task.join());
  EXPECT_TRUE(outcome.aborted());
  EXPECT_TRUE(tx.send(1));  // the receiver was not destroyed: it belongs to the test
}

}  // namespace
}  // namespace morvaine::platform
