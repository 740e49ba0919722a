/*
 * Tests the multi-producer channel and the one-shot channel through coroutines run on a test
 * io_context. It covers delivery order, closing once all senders or the receiver are gone,
 * resuming a waiter on its own thread, and how cancellation meets an already posted wake-up. Each
 * test parks a receiver by running the context until idle. It then acts from the test thread,
 * another thread or another coroutine, and runs the context to the end to see the result.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/oneshot.hpp"

namespace morvaine::platform {
namespace {

namespace asio = boost::asio;
using morvaine::testing::run_sync;
using testing::run_until_idle;
using testing::spawn_on;

TEST(Channel, DeliversInOrderAndClosesAfterTheLastSenderOnceDrained) {
  // Sender copies share one channel, which closes only after both tx and tx2 are gone. The
  // receiver still gets the three queued items before recv yields an empty optional, which ends
  // the loop.
  auto [tx, rx] = make_channel<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2.send("b"));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // tx2 still open
  EXPECT_TRUE(tx2.send("c"));
  { auto gone = std::move(tx2); }
  auto got = run_sync([](Receiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await rx.recv()) out.push_back(*item);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  // Dropping the receiver closes the channel for every sender at once, so later sends return
  // false.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(Sender<int>{}.send(3));  // an empty sender is closed
}

TEST(Channel, WakesTheWaiterOnItsOwnThreadWhenSentFromAnother) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  const auto home = std::this_thread::get_id();
  // The coroutine holds the receiver by reference, so rx must outlive the waiter; it reports the
  // thread it resumed on.
  auto waiter = spawn_on(ioc, [](Receiver<int>& rx) -> asio::awaitable<std::pair<int, std::thread::id>> {
    auto item = co_await rx.recv();
    co_return std::pair{item.value_or(-1), std::this_thread::get_id()};
  }(rx));
  run_until_idle(ioc);
  ASSERT_FALSE(waiter->done);  // parked: nothing to receive yet

  std::thread::id sender_thread;
  // The lambda takes its own copy of tx, so the test's tx keeps the channel open after the thread
  // ends.
  std::thread([&, tx = tx] {
    sender_thread = std::this_thread::get_id();
    tx.send(7);
  }).join();
  // The wake-up posted from the other thread is run here, so the waiter resumes on the test
  // thread.
  ioc.run();
  auto [value, resumed_on] = waiter->get();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(resumed_on, home);
  EXPECT_NE(resumed_on, sender_thread);
}

// The waiter returns send_returned as it resumes; true shows that send only posted the wake-up and
// returned before the waiter ran.
TEST(Channel, NeverResumesTheWaiterInsideSend) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  bool send_returned = false;
  auto waiter = spawn_on(ioc, [](Receiver<int>& rx, bool& send_returned) -> asio::awaitable<bool> {
    co_await rx.recv();
    co_return send_returned;
  }(rx, send_returned));
  run_until_idle(ioc);
  auto sender = spawn_on(ioc, [](Sender<int> tx, bool& send_returned) -> asio::awaitable<int> {
    tx.send(1);
    send_returned = true;
    co_return 0;
  }(tx, send_returned));
  ioc.run();
  EXPECT_TRUE(waiter->get());
}

TEST(Channel, LastSenderGoingAwayWakesAParkedReceiver) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  auto waiter = spawn_on(ioc, [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(rx));
  run_until_idle(ioc);
  // The last sender is moved into another thread and destroyed there, which must wake the parked
  // recv with nullopt.
  std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
  ioc.run();
  EXPECT_EQ(waiter->get(), std::nullopt);
}

TEST(Channel, CancellingAPendingRecvLosesNoItem) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  asio::cancellation_signal cancel;
  auto waiter = spawn_on(ioc, [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(rx), cancel.slot());
  run_until_idle(ioc);
  // Terminal cancellation aborts the parked recv with operation_aborted, and the item sent
  // afterwards stays in the channel for try_recv.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(testing::error_of(*waiter), asio::error::operation_aborted);

  tx.send(5);
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Channel, AWaiterWokenBeforeItsCancellationStillGetsTheItem) {
  asio::io_context ioc;
  auto [tx, rx] = make_channel<int>();
  asio::cancellation_signal cancel;
  auto waiter = spawn_on(ioc, [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(rx), cancel.slot());
  run_until_idle(ioc);
  tx.send(9);  // the wake-up is posted, not run
  // The cancel comes after the wake-up was posted, so it is too late: the waiter keeps the item
  // and returns 9 rather than aborting.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(waiter->get(), 9);
}

TEST(Channel, ManyProducerThreadsKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  asio::io_context ioc;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  // Values are grouped by producer, because only the order within each producer is promised while
  // the four producers interleave.
  auto consumer = spawn_on(ioc, [](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> seen;
    while (auto item = co_await rx.recv()) seen[item->first].push_back(item->second);
    co_return seen;
  }(std::move(rx)));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  ioc.run();  // the consumer runs while the producers send
  for (auto& t : producers) t.join();
  auto seen = consumer->get();
  ASSERT_EQ(seen.size(), std::size_t{kProducers});
  for (auto& [p, values] : seen) {
    ASSERT_EQ(values.size(), std::size_t{kEach}) << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(values[i], i) << p;
  }
}

// A one-shot accepts one send. A second wait after the value yields nullopt, as does a wait once
// the sender is gone. Dropping the receiver closes the one-shot for its sender.
TEST(OneShot, CarriesOneValueOrTheClosedNotice) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("answer"));
    EXPECT_FALSE(tx.send("again"));  // spent
    auto got = run_sync([](OneShotReceiver<std::string> rx) -> asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> {
      auto first = co_await rx.wait();
      auto second = co_await rx.wait();
      co_return std::pair{first, second};
    }(std::move(rx)));
    EXPECT_EQ(got.first, "answer");
    EXPECT_EQ(got.second, std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run_sync(rx.wait()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, WakesTheWaiterOnItsOwnThreadAndSurvivesCancellation) {
  asio::io_context ioc;
  auto [tx, rx] = make_oneshot<int>();
  asio::cancellation_signal cancel;
  // The first wait is cancelled before anything is sent. A later wait on the same receiver must
  // still get the value sent from another thread and resume on the test thread.
  auto first = spawn_on(ioc, rx.wait(), cancel.slot());
  run_until_idle(ioc);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(ioc);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(testing::error_of(*first), asio::error::operation_aborted);

  const auto home = std::this_thread::get_id();
  auto second = spawn_on(ioc, [](OneShotReceiver<int>& rx) -> asio::awaitable<std::pair<std::optional<int>, std::thread::id>> {
    auto value = co_await rx.wait();
    co_return std::pair{value, std::this_thread::get_id()};
  }(rx));
  run_until_idle(ioc);
  ASSERT_FALSE(second->done);
  bool sent = false;
  std::thread([&, tx = std::move(tx)]() mutable { sent = tx.send(3); }).join();
  ioc.run();
  EXPECT_TRUE(sent);
  auto [value, resumed_on] = second->get();
  EXPECT_EQ(value, 3);
  EXPECT_EQ(resumed_on, home);
}

}  // namespace
}  // namespace morvaine::platform
