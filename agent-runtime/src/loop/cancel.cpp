// The session's cancel flag and the user waits it ends.
#include "morvaine/agent_runtime/cancel.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/platform/detail/wait.hpp"

namespace morvaine::agent_runtime {

// The weak pointer lets a subscription outlive its flag: once the state is gone, the destructor
// has nothing to unregister.
struct CancelFlag::Subscription::Entry {
  std::function<void()> waker;
  std::weak_ptr<CancelFlag::State> state;
};

// `cancelled` is atomic so is_cancelled reads it without the lock. It is still set under `mutex`,
// so on_cancel cannot register a waker after cancel has taken the list.
struct CancelFlag::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<std::shared_ptr<Subscription::Entry>> wakers;  // guarded by `mutex`
  platform::detail::WaitQueue waiters;                        // guarded by `mutex`
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
  std::vector<std::shared_ptr<Subscription::Entry>> wakers;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first call proceeds; later calls return at once.
    if (state_->cancelled.exchange(true)) return;
    wakers.swap(state_->wakers);
    state_->waiters.wake_all();
  }
  // Wakers run after the lock is released, so one that touches this flag, such as dropping a
  // subscription, does not lock the non-recursive mutex twice.
  for (const auto& entry : wakers) entry->waker();
}

bool CancelFlag::is_cancelled() const noexcept { return state_->cancelled.load(); }

boost::asio::awaitable<void> CancelFlag::wait() const {
  // The copy keeps the state alive while the coroutine is parked, even if the flag object itself
  // is destroyed meanwhile.
  const std::shared_ptr<State> state = state_;
  co_await platform::detail::park(state->mutex, state->waiters, state, [s = state.get()] { return s->cancelled.load(); });
}

CancelFlag::Subscription CancelFlag::on_cancel(std::function<void()> waker) const {
  Subscription subscription;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      subscription.entry_ = std::make_shared<Subscription::Entry>(Subscription::Entry{std::move(waker), state_});
      state_->wakers.push_back(subscription.entry_);
      return subscription;
    }
  }
  // Already cancelled: the waker runs at once, outside the lock, and the returned subscription is
  // empty.
  waker();
  return subscription;
}

CancelFlag::Subscription& CancelFlag::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The temporary takes the old entry and unregisters it when it goes out of scope.
    Subscription old(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

CancelFlag::Subscription::~Subscription() {
  // Empty after a move, or when on_cancel ran after cancel; either way there is nothing to remove.
  if (!entry_) return;
  if (auto state = entry_->state.lock()) {
    std::lock_guard lock(state->mutex);
    std::erase(state->wakers, entry_);
  }
}

// The subscription is a local of this coroutine, so its waker is unregistered once the answer
// arrives.
boost::asio::awaitable<UserAnswer> await_user_answer(const AgentRun& run, std::string request_id,
                                                     platform::OneShotReceiver<platform::Json> answer) {
  // Removing the entry closes the receiver, which ends the wait below at once.
  auto subscription =
      run.services.cancel.on_cancel([pending = run.services.pending, id = request_id] { pending.remove(id); });
  std::optional<platform::Json> value = co_await answer.wait();
  // An empty value counts as cancelled only if the flag is set. A value that arrives despite a
  // cancel is still returned as an answer.
  if (!value && run.services.cancel.is_cancelled()) co_return UserAnswer{std::nullopt, true};
  co_return UserAnswer{std::move(value), false};
}

namespace detail {

boost::asio::awaitable<UserAnswer> ask_user(RunState& state, std::string request_id,
                                            event_bus::EventKind announcement) {
  // The request is registered before the announcement goes out, so an answer cannot arrive for an
  // id that is not yet pending.
  auto receiver = state.run.services.pending.register_request(request_id, state.run.config.session_id);
  state.publish(std::move(announcement));
  co_return co_await await_user_answer(state.run, std::move(request_id), std::move(receiver));
}

}  // namespace detail

}  // namespace morvaine::agent_runtime
