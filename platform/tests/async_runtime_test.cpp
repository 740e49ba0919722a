#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::platform {
namespace {

namespace asio = boost::asio;

// Runs `body` as a task on `executor` and blocks the test thread until it ends.
template <class T>
TaskOutcome<T> run_on(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  auto task = spawn(executor, std::move(body));
  return morvaine::testing::run_sync(task.join());
}

asio::awaitable<std::thread::id> thread_of_this_coroutine() { co_return std::this_thread::get_id(); }

TEST(Runtime, SpreadsWorkRoundRobinOverOneThreadPerContext) {
  Runtime runtime(3);
  ASSERT_EQ(runtime.size(), 3u);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) threads.insert(*run_on(runtime.executor(), thread_of_this_coroutine()).value);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // The fourth pick wraps around to a context already seen.
  EXPECT_TRUE(threads.contains(*run_on(runtime.executor(), thread_of_this_coroutine()).value));
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesOnTheCallersThread) {
  Runtime runtime(1, 2);
  auto outcome = run_on(runtime.executor(), [](BlockingPool& pool) -> asio::awaitable<bool> {
    const auto home = std::this_thread::get_id();
    const auto worker = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
    co_return worker != home && std::this_thread::get_id() == home;
  }(runtime.blocking_pool()));
  EXPECT_EQ(outcome.value, true);

  auto failed = run_on(runtime.executor(), [](BlockingPool& pool) -> asio::awaitable<void> {
    co_await run_blocking(pool, [] { throw std::runtime_error("disk on fire"); });
  }(runtime.blocking_pool()));
  EXPECT_TRUE(failed.faulted());
  EXPECT_EQ(failed.fault, "disk on fire");
}

// The caller works too, and is released only once every helper has returned; helpers a
// stopped pool drops count as returned.
TEST(Runtime, SharedWorkRunsOnHelpersAndTheCallerAndWaitsForAll) {
  BlockingPool pool(3);
  std::mutex mutex;
  std::multiset<std::thread::id> runs;
  std::atomic<int> finished{0};
  const auto caller = std::this_thread::get_id();
  share_work(pool, 3, [&] {
    {
      std::lock_guard lock(mutex);
      runs.insert(std::this_thread::get_id());
    }
    // The helpers outlast the caller's own run: returning early would miss them.
    if (std::this_thread::get_id() != caller) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  });
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs.count(caller), 1u);

  pool.stop();
  int ran = 0;
  share_work(pool, 2, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(Runtime, DestroyingItWithWaitingCoroutinesFreesThem) {
  // Coroutines parked across contexts (one waits for a channel fed by a coroutine of
  // another context, which itself waits forever) are destroyed with the runtime; the
  // sanitizers check that nothing leaks or is touched after it is gone.
  auto [tx, rx] = make_channel<int>();
  auto [never_tx, never_rx] = make_channel<int>();
  TaskHandle<int> consumer, producer;
  {
    Runtime runtime(2);
    consumer = spawn(runtime.executor_at(0), [](Receiver<int> rx) -> asio::awaitable<int> {
      auto item = co_await rx.recv();
      co_return item.value_or(-1);
    }(std::move(rx)));
    producer = spawn(runtime.executor_at(1), [](Sender<int> tx, Receiver<int> never) -> asio::awaitable<int> {
      co_await never.recv();
      tx.send(1);
      co_return 0;
    }(std::move(tx), std::move(never_rx)));
    asio::co_spawn(runtime.executor_at(1), [](Sender<int> keep) -> asio::awaitable<void> {
      auto [t, r] = make_channel<int>();
      co_await r.recv();  // never: `t` stays alive in this frame
      keep.send(0);
    }(never_tx), asio::detached);
  }
  EXPECT_TRUE(consumer.is_finished());
  EXPECT_TRUE(producer.is_finished());
  EXPECT_TRUE(morvaine::testing::run_sync(consumer.join()).aborted());
}

}  // namespace
}  // namespace morvaine::platform
