#pragma once
//! One hub per workspace root, made on first use and kept for the life of the process.
//!
//! Generic over the hub type so that the map does not depend on the MCP client: `Hub`
//! needs `static std::shared_ptr<Hub> create()` (a new, empty hub) and
//! `static awaitable<void> reload(std::shared_ptr<Hub>, std::filesystem::path root)`.
//!
//! Keys are compared component by component ("/w", "/w/" and "/w/./" are one root).
//! The map's mutex guards short sections only and is never held across a wait, so a
//! second caller never waits for somebody else's load.

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/workspace_path.hpp"

namespace morvaine::api_gateway {

template <typename Hub>
class HubMap {
 public:
  //! The hub of `root`, created empty (and not loaded) when there is none yet.
  std::shared_ptr<Hub> hub_for_root(const std::filesystem::path& root) { return find_or_insert(root).first; }

  //! The hub of `root`. When there was none, creates it, inserts it and loads it before
  //! returning; a hub that exists is returned at once, in whatever state it is, even
  //! while another caller is still loading it.
  boost::asio::awaitable<std::shared_ptr<Hub>> ensure_hub(std::filesystem::path root) {
    auto [hub, created] = find_or_insert(root);
    if (created) co_await Hub::reload(hub, std::move(root));
    co_return hub;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return hubs_.size();
  }

 private:
  std::pair<std::shared_ptr<Hub>, bool> find_or_insert(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, hub] : hubs_) {
      if (platform::same_path_components(key, root)) return {hub, false};
    }
    auto hub = Hub::create();
    hubs_.emplace_back(root, hub);
    return {std::move(hub), true};
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::shared_ptr<Hub>>> hubs_;
};

}  // namespace morvaine::api_gateway
