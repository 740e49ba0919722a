/*
 * Tests the broadcast ring: capacity rounding, how a receiver that fell behind resumes, when slot
 * values are released, how closing reaches receivers, and that cancelling a wait loses nothing.
 * Receivers are read through drain, which flattens values and lag notices into one list of
 * numbers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "async_test_support.hpp"
#include "morvaine/platform/broadcast.hpp"

namespace morvaine::platform {
namespace {

namespace asio = boost::asio;
using testing::run_until_idle;
using testing::spawn_on;

// The values a receiver yields until it would have to wait; lag notices as -skipped.
template <class T>
std::vector<long long> drain(BroadcastReceiver<T>& rx) {
  std::vector<long long> out;
  while (auto got = rx.try_recv()) {
    if (got->status == RecvStatus::closed) break;
    // Negating skipped keeps lag notices apart from the values, which these tests keep
    // non-negative.
    out.push_back(got->status == RecvStatus::lagged ? -static_cast<long long>(got->skipped) : *got->value);
  }
  return out;
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
  struct Case { std::size_t requested, ring; };
  // A request of 5 rounds to 8 and 4097 to 8192, while an exact power such as 4096 stays; zero
  // throws invalid_argument.
  for (auto [requested, ring] : {Case{1, 1}, Case{2, 2}, Case{5, 8}, Case{4096, 4096}, Case{4097, 8192}}) {
    EXPECT_EQ(broadcast_capacity(requested), ring) << requested;
  }
  EXPECT_EQ(Broadcast<int>::create(5).capacity(), 8u);
  EXPECT_THROW(broadcast_capacity(0), std::invalid_argument);
}

TEST(Broadcast, ALaggingReceiverSkipsToTheOldestValueStillInTheRing) {
  auto tx = Broadcast<int>::create(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.publish(i);
  EXPECT_EQ(drain(fast), (std::vector<long long>{0, 1, 2}));
  for (int i = 3; i < 10; ++i) tx.publish(i);
  // After ten publishes into a ring of four, only 6 to 9 remain. Slow read nothing, so it skipped
  // 0 to 5 (six). Fast had read 0 to 2, so it skipped 3 to 5 (three).
  EXPECT_EQ(drain(slow), (std::vector<long long>{-6, 6, 7, 8, 9}));
  EXPECT_EQ(drain(fast), (std::vector<long long>{-3, 6, 7, 8, 9}));
}

TEST(Broadcast, SlotsLetGoOfValuesOnceEveryReceiverReadThem) {
  auto tx = Broadcast<std::shared_ptr<int>>::create(8);
  auto reader = tx.subscribe();
  auto dropped = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  tx.publish(std::move(value));
  EXPECT_FALSE(watch.expired());
  {
    auto got = reader.try_recv();
    ASSERT_TRUE(got && got->value);
  }
  EXPECT_FALSE(watch.expired());  // `dropped` has not read it yet
  dropped.reset();                 // ...and never will: counts as read
  EXPECT_TRUE(watch.expired());

  // Overwritten values are released too: memory is bounded by the ring.
  auto first = std::make_shared<int>(2);
  watch = first;
  tx.publish(std::move(first));
  // Eight more publishes into a ring of eight overwrite the slot holding first, dropping the
  // ring's last reference to it.
  for (int i = 0; i < 8; ++i) tx.publish(std::make_shared<int>(i));
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ReceiversSeeClosedOnceEverySenderIsGoneAndTheyReadAll) {
  asio::io_context ioc;
  auto tx = std::make_unique<Broadcast<int>>(Broadcast<int>::create(8));
  auto rx = tx->subscribe();
  auto parked_rx = tx->subscribe();
  // A copy of the sender counts as another sender, so closing waits until both tx and copy are
  // reset.
  auto copy = std::make_unique<Broadcast<int>>(*tx);
  tx->publish(1);
  EXPECT_EQ(drain(parked_rx), (std::vector<long long>{1}));
  auto parked = spawn_on(ioc, parked_rx.recv());
  run_until_idle(ioc);
  ASSERT_FALSE(parked->done);
  tx.reset();
  run_until_idle(ioc);
  EXPECT_FALSE(parked->done);  // a copy still sends
  copy.reset();
  ioc.run();
  EXPECT_EQ(parked->get().status, RecvStatus::closed);
  auto got = rx.try_recv();  // what was published is still delivered first
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 1);
  EXPECT_EQ(rx.try_recv()->status, RecvStatus::closed);
}

TEST(Broadcast, CancellingAPendingReceiveSkipsNothing) {
  asio::io_context ioc;
  auto tx = Broadcast<int>::create(8);
  auto rx = tx.subscribe();
  asio::cancellation_signal cancel;
  auto waiter = spawn_on(ioc, rx.recv(), cancel.slot());
  run_until_idle(ioc);
  // The receiver is parked before the cancel, so the value published afterwards must still be the
  // next one drained.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(testing::error_of(*waiter), asio::error::operation_aborted);
  tx.publish(4);
  EXPECT_EQ(drain(rx), (std::vector<long long>{4}));
}

}  // namespace
}  // namespace morvaine::platform
