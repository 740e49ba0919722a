#pragma once
//! A session's replay log.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/event_bus/event.hpp"
#include "morvaine/platform/detail/wait.hpp"

namespace morvaine::orchestrator {

//! A session's events in the order they were published, for replay to late stream
//! clients, each with its JSON text written once when it was recorded. Never trimmed,
//! cleared or saved. Shared (by `std::shared_ptr`) between the session's entry, its
//! recorder on the bus and the streams that replay it.
//!
//! The bus feeds it synchronously at publish time (`Sessions::start_event_log`), so it
//! is never behind the bus: a stream reads its session's events from here, whatever
//! the bus has overwritten.
//!
//! Only the text is kept: it is what streams send. The texts are packed one after the
//! other into blocks that never move; a log's first texts get a block each, at their
//! own size (a short session keeps a few hundred bytes for its log), and as the log
//! grows its blocks grow with it up to a fixed size, so that a long session keeps
//! little beyond its texts. The entries (one view of its text per event) are in chunks
//! that never move either, the first small and each next one twice the last up to a
//! fixed size. Recording costs the same at the millionth event as at the first, and a
//! recorded text stays where it is for as long as the log lives, so it can be read
//! without holding the lock.
//! Thread-safe: a short blocking lock, held for one append or one bounded copy and
//! never across a wait. A stream waits here for its session's next event
//! (`wait_for_more`), so that no other session's events wake it.
class SessionEventLog {
 public:
  SessionEventLog() = default;
  SessionEventLog(const SessionEventLog&) = delete;
  SessionEventLog& operator=(const SessionEventLog&) = delete;
  ~SessionEventLog();

  //! Appends `event` with its JSON text; false when it was `session_completed`, after
  //! which nothing more belongs in the session's log (a later call records nothing).
  bool record(const event_bus::SessionEvent& event);
  //! The JSON texts of at most `max` events starting at position `from`, appended to
  //! `out`; the views stay valid as long as the log. True when they end with the log's
  //! `session_completed`: nothing follows them.
  bool texts(std::size_t from, std::size_t max, std::vector<std::string_view>& out) const;
  std::size_t size() const;

  //! Waits until `log` holds more than `count` events; at once when it does already.
  //! Only the session's own events wake it. Resumes on the caller's executor.
  //! Cancellation: throws `system_error(operation_aborted)`; nothing is lost.
  static boost::asio::awaitable<void> wait_for_more(std::shared_ptr<const SessionEventLog> log, std::size_t count);

 private:
  //! Entries of the first chunk; each next chunk holds twice as many up to `kMaxChunk`.
  static constexpr std::size_t kFirstChunk = 16;
  static constexpr std::size_t kMaxChunk = 256;
  //! A new block holds an eighth of what the log holds, up to `kMaxBlock`, so that the
  //! room left in the last block stays a small part of the log. A text of that size or
  //! more gets a block of its own size, and the last block keeps its room.
  static constexpr std::size_t kMaxBlock = 256 * 1024;
  static constexpr std::size_t kBlockShare = 8;
  //! A chunk's storage is allocated whole and never reallocated; so are the blocks.
  using Chunk = std::unique_ptr<std::string_view[]>;
  using Block = std::unique_ptr<char[]>;

  //! The entries chunk number `chunk` holds.
  static constexpr std::size_t chunk_capacity(std::size_t chunk) {
    return chunk >= 4 ? kMaxChunk : kFirstChunk << chunk;
  }
  //! Where entry `index` lives: its chunk and its place in that chunk.
  static constexpr std::pair<std::size_t, std::size_t> locate(std::size_t index) {
    // The growing chunks hold 16 + 32 + 64 + 128 = 240 entries; full-size ones follow.
    constexpr std::size_t kGrowing = kMaxChunk - kFirstChunk;
    if (index >= kGrowing) return {4 + (index - kGrowing) / kMaxChunk, (index - kGrowing) % kMaxChunk};
    const std::size_t chunk = static_cast<std::size_t>(std::bit_width(index / kFirstChunk + 1)) - 1;
    return {chunk, index - kFirstChunk * ((std::size_t{1} << chunk) - 1)};
  }
  //! The size of the block a text of `size` bytes that does not fit the last block's
  //! room goes to. Under the lock.
  std::size_t block_size_for(std::size_t size) const {
    return std::max(size, std::min(kMaxBlock, text_bytes_ / kBlockShare));
  }

  struct Appended {
    //! Events the log holds with this one.
    std::size_t size = 0;
    bool last = false;
  };
  //! Appends `event` with its JSON text; nothing once the log holds `session_completed`.
  std::optional<Appended> append(const event_bus::SessionEvent& event);

  //! Replaces chunk number `chunk`, the last, by one of its `used` entries. Under the lock.
  void fit_last_chunk(std::size_t chunk, std::size_t used);

  std::string_view at(std::size_t index) const {
    const auto [chunk, offset] = locate(index);
    return chunks_[chunk][offset];
  }

  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
  //! Entries the chunks allocated so far hold.
  std::size_t capacity_ = 0;
  std::vector<Block> blocks_;
  //! The free room at the end of the last block.
  char* free_ = nullptr;
  std::size_t free_size_ = 0;
  //! The bytes of every text recorded.
  std::size_t text_bytes_ = 0;
  bool completed_ = false;
  //! Streams waiting for the next event, and how many events they have been told of;
  //! guarded by `wait_mutex_`, apart from the log's own lock.
  mutable std::mutex wait_mutex_;
  mutable platform::detail::WaitQueue waiters_;
  std::size_t announced_ = 0;
};

}  // namespace morvaine::orchestrator
