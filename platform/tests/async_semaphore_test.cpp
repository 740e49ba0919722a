/*
 * Tests how AsyncSemaphore hands permits to coroutines waiting on an io_context. Waiters are
 * served in queue order, and a released permit goes straight to the next waiter. Cancellation and
 * destruction remove waiters without losing permits, and waiters resume on their own thread. Most
 * tests use take_and_note, which records a name once a permit is obtained.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "morvaine/platform/semaphore.hpp"

namespace morvaine::platform {
namespace {

namespace asio = boost::asio;
using testing::run_until_idle;
using testing::spawn_on;

asio::awaitable<bool> take_and_note(AsyncSemaphore& sem, std::vector<std::string>& order, std::string name) {
  auto permit = co_await sem.acquire();
  order.push_back(std::move(name));
  // The permit converts to true when one was obtained, and the tests below see it given back once
  // this frame ends.
  co_return static_cast<bool>(permit);
}

TEST(AsyncSemaphore, ServesWaitersFirstComeFirstServed) {
  asio::io_context ioc;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());

  std::vector<std::string> order;
  std::vector<std::shared_ptr<testing::Spawned<bool>>> waiters;
  for (std::string name : {"a", "b", "c"}) {
    waiters.push_back(spawn_on(ioc, take_and_note(sem, order, name)));
    run_until_idle(ioc);  // queued in this order
  }
  // Releasing while three waiters are queued passes the permit on instead of returning it to the
  // count.
  held->release();
  // The permit went to "a" directly: a newcomer cannot take it in between.
  EXPECT_FALSE(sem.try_acquire());
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, ACancelledWaiterTakesNoPermitAndLosesNone) {
  asio::io_context ioc;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<std::string> order;
  asio::cancellation_signal cancel;
  // The cancelled waiter queues ahead of next, so a permit wrongly handed to it would leave next
  // waiting.
  auto cancelled = spawn_on(ioc, take_and_note(sem, order, "cancelled"), cancel.slot());
  run_until_idle(ioc);
  auto next = spawn_on(ioc, take_and_note(sem, order, "next"));
  run_until_idle(ioc);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(ioc);
  EXPECT_EQ(testing::error_of(*cancelled), asio::error::operation_aborted);

  held.reset();  // released: goes to "next", the cancelled waiter is out of the queue
  ioc.run();
  EXPECT_TRUE(next->get());
  EXPECT_EQ(order, (std::vector<std::string>{"next"}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, AWaiterHandedAPermitBeforeItsCancellationKeepsIt) {
  asio::io_context ioc;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<std::string> order;
  asio::cancellation_signal cancel;
  auto waiter = spawn_on(ioc, take_and_note(sem, order, "w"), cancel.slot());
  run_until_idle(ioc);
  held.reset();  // hand-over posted, not yet run
  // The cancel comes after the permit was handed over, so the waiter keeps it and returns true.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_TRUE(waiter->get());
  EXPECT_EQ(sem.available(), 1u);  // and given back when the waiter dropped it
}

TEST(AsyncSemaphore, ReleaseOnAnotherThreadResumesTheWaiterOnItsOwn) {
  asio::io_context ioc;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  auto waiter = spawn_on(ioc, [](AsyncSemaphore& sem) -> asio::awaitable<std::thread::id> {
    auto permit = co_await sem.acquire();
    co_return std::this_thread::get_id();
  }(sem));
  run_until_idle(ioc);
  // The permit is moved out of the optional into the thread so that its release happens on another
  // thread.
  std::thread([held = std::move(*held)]() mutable { held.release(); }).join();
  ioc.run();
  EXPECT_EQ(waiter->get(), std::this_thread::get_id());
}

TEST(AsyncSemaphore, DestroyingItAbortsWaitersAndPermitsOutliveIt) {
  asio::io_context ioc;
  auto sem = std::make_unique<AsyncSemaphore>(1);
  auto held = sem->try_acquire();
  std::vector<std::string> order;
  auto waiter = spawn_on(ioc, take_and_note(*sem, order, "w"));
  run_until_idle(ioc);
  // Destroying the semaphore while w waits aborts w before it records its name; the permit held
  // outside is reset afterwards.
  sem.reset();
  ioc.run();
  EXPECT_EQ(testing::error_of(*waiter), asio::error::operation_aborted);
  held.reset();  // releasing into a destroyed semaphore is harmless
  EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace morvaine::platform
