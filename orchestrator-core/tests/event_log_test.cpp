// The replay log's storage: small chunks and blocks that grow, texts that never move
// while the log grows past each chunk's and block's end, and readers that race the
// writers over those ends; and the wait of a stream for its log's next event.
#include "morvaine/orchestrator/event_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morvaine::orchestrator {
namespace {

using event_bus::SessionEvent;

SessionEvent token(const platform::Uuid& session, std::string text) {
  return SessionEvent::create(session, std::nullopt, event_bus::Token{std::move(text)});
}

// Past the last growing chunk and into the second full-size one: every chunk's end is
// crossed, and a text taken at any time stays where it was, with the same bytes.
TEST(SessionEventLogStorage, TextsStayPutAndInOrderAcrossEveryChunkEnd) {
  SessionEventLog log;
  const auto id = platform::new_uuid_v4();
  constexpr std::size_t kEvents = 16 + 32 + 64 + 128 + 256 + 3;
  std::vector<std::string> expected;
  std::vector<std::string_view> seen;  // each taken right after its event was recorded
  for (std::size_t i = 0; i < kEvents; ++i) {
    const auto event = token(id, std::to_string(i));
    expected.push_back(event.serialize());
    ASSERT_TRUE(log.record(event));
    ASSERT_FALSE(log.texts(i, 1, seen));
    ASSERT_EQ(seen.size(), i + 1);
  }
  ASSERT_EQ(log.size(), kEvents);
  std::vector<std::string_view> now;
  log.texts(0, SIZE_MAX, now);
  ASSERT_EQ(now.size(), kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(now[i].data(), seen[i].data());
    EXPECT_EQ(seen[i], expected[i]);
  }
  // Reads from inside any chunk, ending inside another, give the same texts back.
  for (const std::size_t from : {0u, 15u, 16u, 47u, 111u, 239u, 240u, 495u}) {
    SCOPED_TRACE(from);
    std::vector<std::string_view> part;
    log.texts(from, 20, part);
    ASSERT_EQ(part.size(), std::min<std::size_t>(20, kEvents - from));
    for (std::size_t k = 0; k < part.size(); ++k) EXPECT_EQ(part[k], expected[from + k]);
  }
  EXPECT_FALSE(log.record(SessionEvent::create(id, std::nullopt, event_bus::SessionCompleted{1, 0})));
  now.clear();
  EXPECT_TRUE(log.texts(kEvents - 2, SIZE_MAX, now));
  EXPECT_EQ(now.size(), 3u);
}

// Writers race each other over the first chunk ends while readers follow the log in
// small batches: every reader sees every text once, each writer's in its order.
TEST(SessionEventLogStorage, ReadersFollowRacingWritersOverTheFirstChunkEnds) {
  SessionEventLog log;
  const auto id = platform::new_uuid_v4();
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 100;  // 300 in all: past the fourth chunk's end at 240
  std::vector<std::vector<std::string>> texts(kWriters);
  std::vector<std::vector<SessionEvent>> events(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      events[w].push_back(token(id, std::to_string(w) + ":" + std::to_string(i)));
      texts[w].push_back(events[w].back().serialize());
    }
  }
  constexpr std::size_t kTotal = kWriters * kPerWriter;
  std::atomic<bool> failed{false};
  auto follow = [&] {
    std::vector<std::size_t> next(kWriters, 0);
    std::vector<std::string_view> batch;
    std::size_t pos = 0;
    while (pos < kTotal && !failed) {
      batch.clear();
      log.texts(pos, 7, batch);
      for (const std::string_view text : batch) {
        bool found = false;
        for (int w = 0; w < kWriters && !found; ++w) {
          if (next[w] < texts[w].size() && texts[w][next[w]] == text) {
            ++next[w];
            found = true;
          }
        }
        if (!found) failed = true;
      }
      pos += batch.size();
    }
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) threads.emplace_back(follow);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (const auto& event : events[w]) log.record(event);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(log.size(), kTotal);
}

// Texts far smaller and far larger than a block in one log, past the size at which
// blocks stop growing: each keeps its bytes and its place while later texts fill the
// rest of a block or start new ones.
TEST(SessionEventLogStorage, TextsOfEverySizeKeepTheirBytesAndPlaceAcrossBlockEnds) {
  SessionEventLog log;
  const auto id = platform::new_uuid_v4();
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2600; ++i) sizes.push_back(1000 + i % 97);  // about 2.6 MB of small texts
  for (const std::size_t size : {600u * 1024, 1u, 256u * 1024, 7u, 300u * 1024}) sizes.push_back(size);
  for (int i = 0; i < 50; ++i) sizes.push_back(1 + i * 37);
  std::vector<std::string> expected;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto event = token(id, std::string(sizes[i], static_cast<char>('a' + i % 26)));
    expected.push_back(event.serialize());
    ASSERT_TRUE(log.record(event));
    log.texts(i, 1, seen);
  }
  std::vector<std::string_view> now;
  log.texts(0, SIZE_MAX, now);
  ASSERT_EQ(now.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(now[i].data(), seen[i].data());
    EXPECT_EQ(now[i], expected[i]);
  }
}

// A stream parked on its log wakes for that log's next event only, not for another
// session's; asked for what the log holds already, it does not wait.
TEST(SessionEventLogWait, WakesOnItsOwnLogsNextEventOnly) {
  boost::asio::io_context io;
  const auto guard = boost::asio::make_work_guard(io);
  const auto id = platform::new_uuid_v4();
  const auto log = std::make_shared<SessionEventLog>();
  SessionEventLog other;
  ASSERT_TRUE(log->record(token(id, "already there")));
  int woken = 0;
  auto wait = [&](std::size_t count) {
    boost::asio::co_spawn(
        io,
        [&, count]() -> boost::asio::awaitable<void> {
          co_await SessionEventLog::wait_for_more(log, count);
          ++woken;
        },
        boost::asio::detached);
    io.poll();
  };
  wait(0);
  EXPECT_EQ(woken, 1);
  wait(1);
  EXPECT_EQ(woken, 1);
  other.record(token(platform::new_uuid_v4(), "another session's"));
  io.poll();
  EXPECT_EQ(woken, 1);
  ASSERT_TRUE(log->record(token(id, "next")));
  io.poll();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace morvaine::orchestrator
