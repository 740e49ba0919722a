#include "morvaine/orchestrator/event_log.hpp"

#include <algorithm>
#include <variant>

namespace morvaine::orchestrator {

SessionEventLog::~SessionEventLog() = default;

bool SessionEventLog::record(const event_bus::SessionEvent& event) {
  const bool last = std::holds_alternative<event_bus::SessionCompleted>(event.kind);
  // Written before the lock: a reader copying the log never waits for the writer.
  Entry entry{event, event.serialize()};
  std::unique_ptr<Chunk> fresh;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (completed_) return false;
      const bool full = size_ % kChunk == 0;
      if (!full || fresh) {
        if (full) chunks_.push_back(std::move(fresh));
        chunks_.back()->push_back(std::move(entry));
        ++size_;
        completed_ = last;
        return !last;
      }
    }
    // A new chunk is allocated outside the lock.
    fresh = std::make_unique<Chunk>();
    fresh->reserve(kChunk);
  }
}

SessionEventLog::Events SessionEventLog::read(std::size_t from, std::size_t max) const {
  std::lock_guard lock(mutex_);
  Events out;
  if (from >= size_) return out;
  const auto until = from + std::min(max, size_ - from);
  out.reserve(until - from);
  for (auto i = from; i < until; ++i) out.push_back(at(i).event);
  return out;
}

bool SessionEventLog::texts(std::size_t from, std::size_t max, std::vector<std::string_view>& out) const {
  std::lock_guard lock(mutex_);
  if (from >= size_) return false;
  const auto until = from + std::min(max, size_ - from);
  for (auto i = from; i < until; ++i) out.emplace_back(at(i).text);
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
