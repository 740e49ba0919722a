#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include "morvaine/event_bus/bus.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace morvaine::event_bus {
namespace {

namespace asio = boost::asio;

const Uuid kBusSession = platform::new_uuid_v4();

SessionEvent token(std::string text) { return SessionEvent::create(kBusSession, std::nullopt, Token{std::move(text)}); }

std::string text_of(const ReceivedEvent& got) {
  switch (got.status) {
    case RecvStatus::value: return std::get<Token>(got.value->kind).text;
    case RecvStatus::lagged: return "lagged " + std::to_string(got.skipped);
    case RecvStatus::closed: return "closed";
  }
  return {};
}

// What the receiver yields until it would have to wait.
std::vector<std::string> drain(EventReceiver& rx) {
  std::vector<std::string> out;
  while (auto got = rx.try_recv()) {
    out.push_back(text_of(*got));
    if (got->status == RecvStatus::closed) break;
  }
  return out;
}

// Reads until the bus closes, as a subscriber task does.
asio::awaitable<std::vector<std::string>> read_to_close(EventReceiver rx) {
  std::vector<std::string> out;
  for (;;) {
    auto got = co_await rx.recv();
    if (got.status == RecvStatus::closed) co_return out;
    out.push_back(text_of(got));
  }
}

// Publishes `count` events "p<publisher>-<i>" per publisher, each publisher on its own thread.
void publish_from_threads(const EventBus& bus, const std::vector<int>& counts) {
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < counts.size(); ++p) {
    threads.emplace_back([bus, p, n = counts[p]] {
      for (int i = 0; i < n; ++i) bus.publish(token("p" + std::to_string(p) + "-" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
}

// Every publisher's events appear in the order it sent them, and lag notices account for
// every event that is missing. Returns the number of events seen.
std::size_t expect_consistent(const std::vector<std::string>& seen, const std::vector<int>& counts) {
  std::map<std::string, int> next;  // publisher -> next index expected at least
  std::uint64_t skipped = 0;
  std::size_t values = 0;
  for (const auto& text : seen) {
    if (text.starts_with("lagged ")) {
      skipped += std::stoull(text.substr(7));
      continue;
    }
    ++values;
    const auto dash = text.find('-');
    const auto publisher = text.substr(0, dash);
    const int index = std::stoi(text.substr(dash + 1));
    EXPECT_GE(index, next[publisher]) << text;
    next[publisher] = index + 1;
  }
  std::size_t total = 0;
  for (int n : counts) total += n;
  EXPECT_EQ(values + skipped, total);
  return values;
}

TEST(EventBus, CapacityIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ(EventBus::create(5).capacity(), 8u);
  EXPECT_EQ(EventBus::create(4096).capacity(), 4096u);
}

TEST(EventBus, EventsPublishedBeforeSubscribingAreNeverDelivered) {
  auto bus = EventBus::create(4096);
  bus.publish(token("nobody listens"));  // no subscriber: dropped silently
  auto early = bus.subscribe();
  EXPECT_TRUE(drain(early).empty());
  bus.publish(token("first"));
  auto between = bus.subscribe();
  bus.publish(token("second"));
  EXPECT_EQ(drain(early), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(drain(between), (std::vector<std::string>{"second"}));
}

TEST(EventBus, ASubscriberThatReadsNothingIsToldOfTheLostEventUnderConcurrentPublishers) {
  platform::Runtime runtime(2);
  const std::vector<int> counts = {1025, 1024, 1024, 1024};  // 4097 events
  auto bus = std::make_unique<EventBus>(EventBus::create(4096));
  auto idle = bus->subscribe();
  auto idle_too = bus->subscribe();
  // Subscribers reading on other threads while the events are published; under load
  // they may lag too, which the consistency check accounts for.
  auto reader_a = platform::spawn(runtime.executor(), read_to_close(bus->subscribe()));
  auto reader_b = platform::spawn(runtime.executor(), read_to_close(bus->subscribe()));

  publish_from_threads(*bus, counts);

  auto seen = drain(idle);
  ASSERT_EQ(seen.size(), 4097u);
  EXPECT_EQ(seen[0], "lagged 1");
  EXPECT_EQ(drain(idle_too), seen);  // same order for every receiver
  EXPECT_EQ(expect_consistent(seen, counts), 4096u);
  // The event lost is the very first one published, which is some publisher's first.
  std::set<std::string> all(seen.begin() + 1, seen.end());
  int missing_firsts = 0;
  for (std::size_t p = 0; p < counts.size(); ++p) missing_firsts += !all.contains("p" + std::to_string(p) + "-0");
  EXPECT_EQ(missing_firsts, 1);

  bus.reset();  // the last handle: readers see `closed`
  auto outcomes = morvaine::testing::run_on(runtime.executor(), [&]() -> asio::awaitable<std::vector<std::vector<std::string>>> {
    std::vector<std::vector<std::string>> out;
    for (auto* reader : {&reader_a, &reader_b}) out.push_back(*(co_await reader->join()).value);
    co_return out;
  }());
  for (const auto& read : outcomes) expect_consistent(read, counts);
}

TEST(EventBus, ReceiversOnDifferentThreadsGetEveryEventInTheSameOrder) {
  platform::Runtime runtime(2);
  const std::vector<int> counts = {1000, 1000, 1000};  // fits the ring: nobody lags
  auto bus = std::make_unique<EventBus>(EventBus::create(4096));
  auto reader_a = platform::spawn(runtime.executor_at(0), read_to_close(bus->subscribe()));
  auto reader_b = platform::spawn(runtime.executor_at(1), read_to_close(bus->subscribe()));
  publish_from_threads(*bus, counts);
  bus.reset();
  auto outcomes = morvaine::testing::run_on(runtime.executor(), [&]() -> asio::awaitable<std::vector<std::vector<std::string>>> {
    std::vector<std::vector<std::string>> out;
    for (auto* reader : {&reader_a, &reader_b}) out.push_back(*(co_await reader->join()).value);
    co_return out;
  }());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(expect_consistent(outcomes[0], counts), 3000u);
  EXPECT_EQ(outcomes[0], outcomes[1]);
}

}  // namespace
}  // namespace morvaine::event_bus

namespace morvaine::event_bus {
namespace {

TEST(EventBus, SessionSinkSeesEveryEventOfItsSessionBeforeAnySubscriberAndNeverLags) {
  auto bus = EventBus::create(2);
  auto rx = bus.subscribe();
  std::vector<std::string> seen;
  bool ahead_of_subscribers = true;
  bus.add_session_sink(kBusSession, [&](const SessionEvent& event) {
    // Called inside `publish`, before the ring holds the event.
    if (auto got = rx.try_recv(); got && got->status == RecvStatus::value &&
                                   std::get<Token>(got->value->kind).text == std::get<Token>(event.kind).text) {
      ahead_of_subscribers = false;
    }
    seen.push_back(std::get<Token>(event.kind).text);
    return seen.back() != "stop";
  });
  EXPECT_EQ(bus.session_sink_count(), 1u);
  for (int i = 0; i < 10; ++i) bus.publish(token(std::to_string(i)));
  bus.publish(SessionEvent::create(platform::new_uuid_v4(), std::nullopt, Token{"other session"}));
  bus.publish(token("stop"));
  bus.publish(token("after the sink let go"));

  EXPECT_TRUE(ahead_of_subscribers);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "stop"}));
  EXPECT_EQ(bus.session_sink_count(), 0u);
  // The subscriber, a ring of two, lost most of them.
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, RecvStatus::lagged);
}


// A session whose sink is held up (as a huge log's append would be) holds up its own
// publishers only: another session's publish goes through, into its sink and the ring.
TEST(EventBus, ASlowSinkHoldsUpOnlyItsOwnSession) {
  auto bus = EventBus::create(16);
  auto rx = bus.subscribe();
  const Uuid slow = platform::new_uuid_v4();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bus.add_session_sink(slow, [&, released](const SessionEvent&) {
    entered.set_value();
    released.wait();
    return true;
  });
  std::vector<std::string> other_sink;
  bus.add_session_sink(kBusSession, [&](const SessionEvent& event) {
    other_sink.push_back(std::get<Token>(event.kind).text);
    return true;
  });

  std::thread held([&] { bus.publish(SessionEvent::create(slow, std::nullopt, Token{"held"})); });
  entered.get_future().wait();
  // Published from another thread so that a fault shows as a failure, not a hang.
  auto other = std::async(std::launch::async, [&] {
    bus.publish(token("goes through"));
    bus.add_session_sink(platform::new_uuid_v4(), [](const SessionEvent&) { return true; });
  });
  const bool done = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(done);
  if (done) {
    EXPECT_EQ(other_sink, std::vector<std::string>{"goes through"});
    EXPECT_EQ(drain(rx), std::vector<std::string>{"goes through"});
  }
  release.set_value();
  held.join();
  other.wait();
  EXPECT_EQ(drain(rx), std::vector<std::string>{"held"});
}

}  // namespace
}  // namespace morvaine::event_bus
