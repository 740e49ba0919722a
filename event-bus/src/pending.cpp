#include "morvaine/event_bus/pending.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace morvaine::event_bus {

using platform::Json;
using platform::OneShotSender;

namespace {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
}  // namespace

struct PendingRequests::Shared {
  struct Entry {
    OneShotSender<Json> sender;
    std::optional<platform::Uuid> owner;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries;

  // Takes the entry out, unless `session` is given and the entry belongs to another one.
  std::optional<OneShotSender<Json>> take(std::string_view id, const platform::Uuid* session = nullptr) {
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    if (session && it->second.owner && *it->second.owner != *session) return std::nullopt;
    std::optional<OneShotSender<Json>> sender(std::move(it->second.sender));
    entries.erase(it);
    return sender;
  }
};

PendingRequests::PendingRequests() : shared_(std::make_shared<Shared>()) {}

platform::OneShotReceiver<Json> PendingRequests::register_request(std::string id,
                                                                   std::optional<platform::Uuid> owner) const {
  auto [sender, receiver] = platform::make_oneshot<Json>();
  OneShotSender<Json> replaced;  // dropped after the lock: its waiter gets the closed notice
  {
    std::lock_guard lock(shared_->mutex);
    Shared::Entry& entry = shared_->entries[std::move(id)];
    replaced = std::move(entry.sender);
    entry = Shared::Entry{std::move(sender), owner};
  }
  return std::move(receiver);
}

bool PendingRequests::resolve(std::string_view id, Json answer) const {
  // Removing and sending under one lock would give the same result: the send never
  // waits and never runs the waiter inline, so it is done just after the removal.
  auto sender = shared_->take(id);
  if (!sender) return false;
  return sender->send(std::move(answer));
}

bool PendingRequests::resolve_for_session(std::string_view id, const platform::Uuid& session, Json answer) const {
  auto sender = shared_->take(id, &session);
  if (!sender) return false;
  return sender->send(std::move(answer));
}

bool PendingRequests::remove(std::string_view id) const { return shared_->take(id).has_value(); }

std::size_t PendingRequests::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

}  // namespace morvaine::event_bus
