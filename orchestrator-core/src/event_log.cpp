#include "morvaine/orchestrator/event_log.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

namespace morvaine::orchestrator {

SessionEventLog::~SessionEventLog() = default;

bool SessionEventLog::record(const event_bus::SessionEvent& event) {
  const auto recorded = append(event);
  if (!recorded) return false;
  // Streams are woken once the log's lock is free again: a woken stream goes for it
  // at once to read what was appended.
  {
    std::lock_guard lock(wait_mutex_);
    announced_ = std::max(announced_, recorded->size);
    waiters_.wake_all();
  }
  return !recorded->last;
}

std::optional<SessionEventLog::Appended> SessionEventLog::append(const event_bus::SessionEvent& event) {
  const bool last = std::holds_alternative<event_bus::SessionCompleted>(event.kind);
  // Written before the lock: a reader copying the log never waits for the writer.
  const std::string text = event.serialize();
  Chunk fresh_chunk;
  std::size_t fresh_chunk_index = 0;
  Block fresh_block;
  std::size_t fresh_block_size = 0;
  for (;;) {
    std::optional<std::size_t> wanted_chunk;
    std::size_t wanted_block = 0;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return std::nullopt;
      // What was allocated for another place (another writer added one meanwhile) is
      // not used.
      if (size_ == capacity_ && fresh_chunk && fresh_chunk_index == chunks_.size()) {
        chunks_.push_back(std::move(fresh_chunk));
        capacity_ += chunk_capacity(fresh_chunk_index);
      }
      if (size_ < capacity_) {
        char* at = nullptr;
        if (text.size() <= free_size_) {
          at = free_;
          free_ += text.size();
          free_size_ -= text.size();
        } else if (fresh_block && fresh_block_size >= text.size()) {
          at = fresh_block.get();
          // A block larger than the text is a new last block, its room for the texts
          // after it; one of the text's own size leaves the last block's room as it is.
          if (fresh_block_size > text.size()) {
            free_ = at + text.size();
            free_size_ = fresh_block_size - text.size();
          }
          blocks_.push_back(std::move(fresh_block));
        }
        if (at != nullptr) {
          std::memcpy(at, text.data(), text.size());
          const auto [chunk, offset] = locate(size_);
          chunks_[chunk][offset] = std::string_view(at, text.size());
          text_bytes_ += text.size();
          ++size_;
          completed_ = last;
          if (last) {
            fit_last_chunk(chunk, offset + 1);
            blocks_.shrink_to_fit();
          }
          return Appended{size_, last};
        }
      }
      if (size_ == capacity_) wanted_chunk = chunks_.size();
      if (text.size() > free_size_ && !(fresh_block && fresh_block_size >= text.size())) {
        wanted_block = block_size_for(text.size());
      }
    }
    // New storage is allocated outside the lock.
    if (wanted_chunk) {
      fresh_chunk = std::make_unique<std::string_view[]>(chunk_capacity(*wanted_chunk));
      fresh_chunk_index = *wanted_chunk;
    }
    if (wanted_block != 0) {
      fresh_block = std::make_unique_for_overwrite<char[]>(wanted_block);
      fresh_block_size = wanted_block;
    }
  }
}

void SessionEventLog::fit_last_chunk(std::size_t chunk, std::size_t used) {
  // Nothing is appended once the log holds `session_completed`: the room left in its
  // last chunk would stay empty for as long as the session is kept. The texts stay
  // where they are (views of them remain valid); only their entries move.
  if (used == chunk_capacity(chunk)) return;
  auto fitted = std::make_unique<std::string_view[]>(used);
  std::copy(chunks_[chunk].get(), chunks_[chunk].get() + used, fitted.get());
  chunks_[chunk] = std::move(fitted);
}

bool SessionEventLog::texts(std::size_t from, std::size_t max, std::vector<std::string_view>& out) const {
  std::lock_guard lock(mutex_);
  if (from >= size_) return false;
  const auto until = from + std::min(max, size_ - from);
  for (auto i = from; i < until; ++i) out.push_back(at(i));
  return completed_ && until == size_;
}

std::size_t SessionEventLog::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

boost::asio::awaitable<void> SessionEventLog::wait_for_more(std::shared_ptr<const SessionEventLog> log,
                                                            std::size_t count) {
  const SessionEventLog& self = *log;
  co_await platform::detail::park(self.wait_mutex_, self.waiters_, std::move(log),
                                  [&self, count] { return self.announced_ > count; });
}

}  // namespace morvaine::orchestrator
