#pragma once
//! One hub per workspace root, made on first use and kept for the life of the process.
//!
//! Generic over the hub type so that the map can be tested without MCP servers: `Hub`
//! needs `static awaitable<void> reload(std::shared_ptr<Hub>, std::filesystem::path
//! root)`, `bool loaded() const` (a load has written the hub's entries) and `static
//! awaitable<void> wait_loaded(std::shared_ptr<Hub>)`; the map makes new, empty hubs with
//! the factory it is given.
//!
//! Keys are compared component by component ("/w", "/w/" and "/w/./" are one root).
//! The map's mutex guards short sections only and is never held across a wait.
//!
//! A caller that needs a loaded hub (`ensure_hub`) never waits for servers to connect:
//! a hub whose entries have been written is returned at once, whatever its servers are
//! doing; one that was never loaded is loaded in the background, and the caller waits
//! only until that load (or the one already running) has written the entries. So a
//! listing right after a root was registered shows its servers, `connecting` at worst.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "morvaine/platform/task.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::api_gateway {

template <typename Hub>
class HubMap {
 public:
  using Factory = std::function<std::shared_ptr<Hub>()>;

  //! `background` runs the loads that `ensure_hub` starts; it must outlive their use.
  HubMap(Factory make, platform::TaskGroup& background) : make_(std::move(make)), background_(background) {}

  //! The hub of `root`, created empty (and not loaded) when there is none yet.
  std::shared_ptr<Hub> hub_for_root(const std::filesystem::path& root) { return slot_of(root)->hub; }

  //! The hub of `root` with its entries written: at once when a load has written them,
  //! even while its servers still connect; otherwise once the load that runs, or one
  //! started here in the background, has written them.
  //! Cancellation: throws `operation_aborted`; a load started here goes on.
  boost::asio::awaitable<std::shared_ptr<Hub>> ensure_hub(std::filesystem::path root) {
    auto slot = slot_of(root);
    if (slot->hub->loaded()) co_return slot->hub;
    if (!slot->load_started.exchange(true)) {
      const auto executor = co_await boost::asio::this_coro::executor;
      background_.spawn(executor, Hub::reload(slot->hub, std::move(root)));
    }
    auto waiting = Hub::wait_loaded(slot->hub);
    co_await std::move(waiting);
    co_return slot->hub;
  }

  //! Loads the hub of `root` anew (creating it when there is none) and returns it once
  //! that load has ended; a newer load supersedes it (see the hub's `reload`).
  boost::asio::awaitable<std::shared_ptr<Hub>> reload(std::filesystem::path root) {
    auto slot = slot_of(root);
    slot->load_started.store(true);
    auto reloading = Hub::reload(slot->hub, std::move(root));
    co_await std::move(reloading);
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
    //! Set by the first load, so that waiters for the first load start no other.
    std::atomic<bool> load_started{false};
  };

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
  platform::TaskGroup& background_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<Slot>>> hubs_;
};

}  // namespace morvaine::api_gateway
