// Event bus benchmarks.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/event_bus/bus.hpp"
#include "morvaine/event_bus/event.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"

namespace {

using morvaine::event_bus::EventBus;
using morvaine::event_bus::EventReceiver;
using morvaine::event_bus::RecvStatus;
using morvaine::event_bus::SessionEvent;
using morvaine::event_bus::Token;

// A subscriber as the daemon runs one: a coroutine that receives until the bus closes.
boost::asio::awaitable<void> count_events(EventReceiver rx, std::atomic<std::uint64_t>& received,
                                          std::atomic<std::uint64_t>& lagged) {
  for (;;) {
    auto got = co_await rx.recv();
    switch (got.status) {
      case RecvStatus::value: received.fetch_add(1, std::memory_order_release); break;
      case RecvStatus::lagged: lagged.fetch_add(got.skipped, std::memory_order_release); break;
      case RecvStatus::closed: co_return;
    }
  }
}

// Four subscribers spread over a two-thread runtime, each counting what it receives.
struct FourSubscribers {
  static constexpr int kSubscribers = 4;

  morvaine::platform::Runtime runtime{2};
  std::unique_ptr<EventBus> bus = std::make_unique<EventBus>(EventBus::create(4096));
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lagged{0};
  morvaine::platform::TaskGroup subscribers;  // last: the coroutines use the fields above

  FourSubscribers() {
    for (int i = 0; i < kSubscribers; ++i) {
      subscribers.spawn(runtime.executor(), count_events(bus->subscribe(), received, lagged));
    }
  }
  ~FourSubscribers() {
    bus.reset();  // closes the bus: the subscribers end
    while (subscribers.running() != 0) std::this_thread::yield();
  }

  // Spins until every subscriber has received or skipped `events` events in total each.
  void wait_for(std::uint64_t events) const {
    const std::uint64_t target = events * kSubscribers;
    while (received.load(std::memory_order_acquire) + lagged.load(std::memory_order_acquire) < target) {
      std::this_thread::yield();
    }
  }
};

SessionEvent sample_event() {
  return SessionEvent::create(morvaine::platform::new_uuid_v4(), morvaine::platform::new_uuid_v4(),
                              Token{"a token of streamed model output"});
}

// Latency: one event published, then waiting until all four subscribers have it.
void BM_EventBus_PublishToReceive_4Subscribers(benchmark::State& state) {
  FourSubscribers subs;
  const auto event = sample_event();
  std::uint64_t published = 0;
  for (auto _ : state) {
    subs.bus->publish(event);
    subs.wait_for(++published);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(published));
  state.counters["lagged"] = static_cast<double>(subs.lagged.load());
}
BENCHMARK(BM_EventBus_PublishToReceive_4Subscribers)->UseRealTime();

// Throughput: bursts of events published back to back, then waiting until all four
// subscribers have caught up. A burst fits the ring, so nobody lags.
void BM_EventBus_PublishBurstToReceive_4Subscribers(benchmark::State& state) {
  FourSubscribers subs;
  const auto event = sample_event();
  const auto burst = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t published = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < burst; ++i) subs.bus->publish(event);
    published += burst;
    subs.wait_for(published);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(published));
  state.counters["lagged"] = static_cast<double>(subs.lagged.load());
}
BENCHMARK(BM_EventBus_PublishBurstToReceive_4Subscribers)->Arg(256)->Arg(2048)->UseRealTime();

// The publisher's own cost with four subscribers that keep up.
void BM_EventBus_Publish_4Subscribers(benchmark::State& state) {
  FourSubscribers subs;
  const auto event = sample_event();
  std::uint64_t published = 0;
  for (auto _ : state) {
    subs.bus->publish(event);
    if (++published % 1024 == 0) {
      state.PauseTiming();
      subs.wait_for(published);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(published));
}
BENCHMARK(BM_EventBus_Publish_4Subscribers);

}  // namespace

// The JSON form of an event, as the WebSocket stream writes one frame per event.
void BM_SessionEvent_Serialize(benchmark::State& state) {
  using namespace morvaine::event_bus;
  const auto session = morvaine::platform::new_uuid_v4();
  const SessionEvent token = SessionEvent::create(session, session, Token{.text = "Looking at the parser next."});
  ToolResult result{.tool = "read_file", .ok = true, .output = std::string(2000, 'x')};
  const SessionEvent tool = SessionEvent::create(session, session, std::move(result));
  Usage u;
  u.model = "velkor-vant-1.0";
  u.input_tokens = 12345;
  u.spend_usd = 0.125;
  const SessionEvent usage = SessionEvent::create(session, session, u);
  const SessionEvent* events[] = {&token, &tool, &usage};
  const SessionEvent& e = *events[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.serialize());
  }
  state.SetLabel(std::string(e.type()));
}
BENCHMARK(BM_SessionEvent_Serialize)->DenseRange(0, 2);
