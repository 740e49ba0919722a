#include "morvaine/orchestrator/event_log.hpp"

#include <algorithm>
#include <cstring>
#include <variant>


namespace morvaine::orchestrator {

SessionEventLog::~SessionEventLog() = default;

bool SessionEventLog::record(const event_bus::SessionEvent& event) {
  const bool last = std::holds_alternative<event_bus::SessionCompleted>(event.kind);
  // Written before the lock: a reader copying the log never waits for the writer. The
  // writer reserves room for a typical event; the log keeps the text at its own size.
  const std::string written = event.serialize();
  Text text{std::make_unique_for_overwrite<char[]>(written.size()), written.size()};
  std::memcpy(text.data.get(), written.data(), written.size());
  Chunk fresh;
  std::size_t fresh_index = 0;
  for (;;) {
    std::size_t wanted = 0;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return false;
      const bool full = size_ == capacity_;
      // A chunk made for another place (another writer added one meanwhile) is not used.
      if (full && fresh && fresh_index == chunks_.size()) {
        chunks_.push_back(std::move(fresh));
        capacity_ += chunk_capacity(fresh_index);
      }
      if (size_ < capacity_) {
        const auto [chunk, offset] = locate(size_);
        chunks_[chunk][offset] = std::move(text);
        ++size_;
        completed_ = last;
        if (!last) return true;
        fit_last_chunk(chunk, offset + 1);
        return false;
      }
      wanted = chunks_.size();
    }
    // A new chunk is allocated outside the lock.
    fresh = std::make_unique<Text[]>(chunk_capacity(wanted));
    fresh_index = wanted;
  }
}

void SessionEventLog::fit_last_chunk(std::size_t chunk, std::size_t used) {
  // Nothing is appended once the log holds `session_completed`: the room left in its
  // last chunk would stay empty for as long as the session is kept. The texts stay
  // where they are (views of them remain valid); only their entries move.
  if (used == chunk_capacity(chunk)) return;
  auto fitted = std::make_unique<Text[]>(used);
  std::move(chunks_[chunk].get(), chunks_[chunk].get() + used, fitted.get());
  chunks_[chunk] = std::move(fitted);
}

bool SessionEventLog::texts(std::size_t from, std::size_t max, std::vector<std::string_view>& out) const {
  std::lock_guard lock(mutex_);
  if (from >= size_) return false;
  const auto until = from + std::min(max, size_ - from);
  for (auto i = from; i < until; ++i) out.push_back(at(i).view());
  return completed_ && until == size_;
}

std::size_t SessionEventLog::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void SessionEventLog::start_recording() {
  std::lock_guard lock(mutex_);
  recording_ = true;
}

bool SessionEventLog::recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

}  // namespace morvaine::orchestrator
