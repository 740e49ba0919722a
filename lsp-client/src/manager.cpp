#include "morvaine/lsp/manager.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "morvaine/lsp/uri.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::lsp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAbandoned = "the language server start was abandoned";

}  // namespace

LspManager::LspManager(LspLimits limits) : state_(std::make_shared<State>(limits)) {}

LspManager::~LspManager() { starts_.cancel_all(); }

asio::awaitable<LspResult<std::shared_ptr<LspClient>>> LspManager::get_or_start(std::string language_id,
                                                                                 fs::path root) {
  const auto executor = co_await asio::this_coro::executor;
  std::string key = language_id + ":" + platform::to_utf8_lossy(root.native());
  std::shared_ptr<LspClient> dead;  // released outside the lock: that kills it
  platform::OneShotReceiver<Outcome> outcome;
  bool begin = false;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->slots.find(key);
    if (it != state_->slots.end() && it->second.client) {
      if (it->second.client->is_alive()) co_return it->second.client;
      dead = std::move(it->second.client);
      state_->slots.erase(it);
      it = state_->slots.end();
    }
    auto [sender, receiver] = platform::make_oneshot<Outcome>();
    outcome = std::move(receiver);
    if (it != state_->slots.end()) {
      // A start for this key is under way: wait for it rather than start another.
      it->second.waiters.push_back(std::move(sender));
    } else {
      state_->slots[key].waiters.push_back(std::move(sender));
      begin = true;
    }
  }
  // Spawned outside the lock: the start may run at once on this thread, and it ends by
  // taking the lock.
  if (begin) starts_.spawn(executor, run_start(state_, std::move(key), std::move(language_id), std::move(root)));
  if (dead) {
    lsp_log().info("lsp: {} (pid {}) has stopped; starting a new one", dead->server(), dead->pid());
    dead.reset();
  }
  auto result = co_await outcome.wait();
  if (!result) co_return LspError{std::string(kAbandoned)};
  co_return std::move(*result);
}

asio::awaitable<void> LspManager::run_start(std::shared_ptr<State> state, std::string key, std::string language_id,
                                            fs::path root) {
  // However the start ends, its waiters are answered and the slot no longer says
  // "starting": an abandoned start leaves no key that every later caller would wait on.
  struct Settle {
    State& state;
    const std::string& key;
    std::optional<Outcome> outcome;
    ~Settle() {
      std::vector<platform::OneShotSender<Outcome>> waiters;
      {
        std::lock_guard lock(state.mutex);
        auto it = state.slots.find(key);
        if (it != state.slots.end() && !it->second.client) {
          waiters = std::move(it->second.waiters);
          if (outcome && *outcome) {
            it->second.client = **outcome;
          } else {
            state.slots.erase(it);
          }
        }
      }
      if (!outcome) return;  // the senders go unanswered: "start was abandoned"
      for (auto& waiter : waiters) waiter.send(*outcome);
    }
  } settle{*state, key, std::nullopt};
  settle.outcome.emplace(co_await LspClient::start(std::move(language_id), std::move(root), state->limits));
}

std::vector<std::shared_ptr<LspClient>> LspManager::TestHooks::clients() const {
  std::lock_guard lock(manager_.state_->mutex);
  std::vector<std::shared_ptr<LspClient>> out;
  for (const auto& [key, slot] : manager_.state_->slots) {
    if (slot.client) out.push_back(slot.client);
  }
  return out;
}

asio::awaitable<void> LspManager::shutdown() {
  starts_.cancel_all();
  co_await starts_.wait_all();
  std::map<std::string, Slot> slots;
  {
    std::lock_guard lock(state_->mutex);
    slots.swap(state_->slots);
  }
  for (auto& [key, slot] : slots) {
    if (slot.client) co_await slot.client->shutdown();
  }
}

}  // namespace morvaine::lsp
