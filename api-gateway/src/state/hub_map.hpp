#pragma once
//! One hub per workspace root, made on first use and kept for the life of the process.
//!
//! Generic over the hub type so that the map can be tested without MCP servers: `Hub`
//! needs `static awaitable<void> reload(std::shared_ptr<Hub>, std::filesystem::path
//! root)`; the map makes new, empty hubs with the factory it is given.
//!
//! Keys are compared component by component ("/w", "/w/" and "/w/./" are one root).
//! The map's mutex guards short sections only and is never held across a wait.
//!
//! Each hub remembers whether a load of it has finished. A caller that needs a loaded
//! hub (`ensure_hub`) gets one that has been loaded at once; otherwise it waits for the
//! load that is running (the one started at start-up or when the root was registered)
//! or, when nobody loads it, loads it itself. So a listing right after a root was
//! registered shows its servers as connected or failed, never an empty hub.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/semaphore.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::api_gateway {

template <typename Hub>
class HubMap {
 public:
  using Factory = std::function<std::shared_ptr<Hub>()>;

  explicit HubMap(Factory make) : make_(std::move(make)) {}

  //! The hub of `root`, created empty (and not loaded) when there is none yet.
  std::shared_ptr<Hub> hub_for_root(const std::filesystem::path& root) { return slot_of(root)->hub; }

  //! The hub of `root`, loaded: one whose load finished is returned at once, even while
  //! a later reload of it runs; otherwise waits for the running load, or loads it.
  boost::asio::awaitable<std::shared_ptr<Hub>> ensure_hub(std::filesystem::path root) {
    auto slot = slot_of(root);
    if (slot->loaded.load()) co_return slot->hub;
    auto acquiring = slot->loading.acquire();
    auto permit = co_await std::move(acquiring);
    if (!slot->loaded.load()) co_await load(*slot, std::move(root));
    co_return slot->hub;
  }

  //! Loads the hub of `root` anew (creating it when there is none) and returns it. Loads
  //! of one hub run one after the other.
  boost::asio::awaitable<std::shared_ptr<Hub>> reload(std::filesystem::path root) {
    auto slot = slot_of(root);
    auto acquiring = slot->loading.acquire();
    auto permit = co_await std::move(acquiring);
    co_await load(*slot, std::move(root));
    co_return slot->hub;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return hubs_.size();
  }

 private:
  struct Slot {
    explicit Slot(std::shared_ptr<Hub> made) : hub(std::move(made)) {}
    std::shared_ptr<Hub> hub;
    //! True once a load has finished (a cancelled one does not count).
    std::atomic<bool> loaded{false};
    //! One permit: held by the load that runs.
    platform::AsyncSemaphore loading{1};
  };

  static boost::asio::awaitable<void> load(Slot& slot, std::filesystem::path root) {
    auto reloading = Hub::reload(slot.hub, std::move(root));
    co_await std::move(reloading);
    slot.loaded.store(true);
  }

  std::shared_ptr<Slot> slot_of(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, slot] : hubs_) {
      if (platform::same_path_components(key, root)) return slot;
    }
    auto slot = std::make_shared<Slot>(make_());
    hubs_.emplace_back(root, slot);
    return slot;
  }

  Factory make_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<Slot>>> hubs_;
};

}  // namespace morvaine::api_gateway
