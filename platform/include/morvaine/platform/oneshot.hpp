#pragma once
//! One-shot channel: carries at most one value from one sender to one receiver.
//!
//! Thread-safe: the two ends may live on different threads and executors. The waiting
//! receiver is always resumed on its own executor.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/detail/wait.hpp"

namespace morvaine::platform {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

//! The sending end. Move-only. Destroying it without sending closes the channel: the
//! receiver then yields nullopt.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  //! Hands the value to the receiver. False when the receiver is gone (the value is
  //! dropped) or this sender was already used. The sender is spent either way.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) {
      return false;
    }
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return true;
  }

  //! True when the receiver has been dropped, so a send would fail.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

//! The receiving end. Move-only. Destroying it makes later sends return false.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  //! Waits for the value: yields it once, or nullopt when the sender was dropped
  //! without sending (and on every call after the value was taken).
  //! Cancellation: throws `system_error(operation_aborted)`; a value sent meanwhile
  //! stays for the next `wait`.
  boost::asio::awaitable<std::optional<T>> wait() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          std::optional<T> out(std::move(state->value));
          state->value.reset();
          co_return out;
        }
        if (state->sender_gone) co_return std::nullopt;
      }
      co_await detail::park(state->mutex, state->waiters, state,
                            [s = state.get()] { return s->value.has_value() || s->sender_gone; });
    }
  }

  //! The value if it has arrived, without waiting.
  std::optional<T> try_take() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> out(std::move(state_->value));
    state_->value.reset();
    return out;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    dropped = std::move(state->value);
    state->value.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace morvaine::platform
