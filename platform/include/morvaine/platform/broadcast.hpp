#pragma once
//! Broadcast channel over a fixed ring of slots: every receiver gets every value
//! published after it subscribed, in publishing order, at its own pace.
//!
//! - Publishing never waits and, once the ring has been filled the first time,
//!   allocates nothing beyond what moving a `T` needs (the slots are allocated a block
//!   at a time as the first lap reaches them). With no receiver the value is dropped.
//! - A receiver that falls more than a ring behind loses the oldest values and is told
//!   how many (a lag notice), then goes on with the oldest value still in the ring.
//! - Memory is bounded by the capacity; a slot lets go of its value once every receiver
//!   that existed when it was published has read it. A dropped receiver counts as
//!   having read everything.
//! - Receivers see `closed` once every sending handle is gone and they have read all.
//!
//! Thread-safe: any number of threads publish and receive at once. Publishing holds
//! the ring's end under a short lock while it fills one slot, then wakes the waiting
//! receivers; each slot has its own lock so receivers copy values while publishers go
//! on. A waiting receiver is resumed on its own executor.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/detail/wait.hpp"

namespace morvaine::platform {

enum class RecvStatus { value, lagged, closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::closed;
  //! The value, when `status` is `value`.
  std::optional<T> value;
  //! How many values this receiver missed, when `status` is `lagged`.
  std::uint64_t skipped = 0;
};

//! The ring size for a requested capacity: the next power of two (5 -> 8, 4096 stays).
//! Throws std::invalid_argument for 0 and std::length_error when it cannot be done.
inline std::size_t broadcast_capacity(std::size_t requested) {
  if (requested == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  if (requested > (std::numeric_limits<std::size_t>::max() >> 2)) {
    throw std::length_error("broadcast capacity too large");
  }
  return std::bit_ceil(requested);
}

namespace detail {

template <class T>
struct BroadcastSlot {
  std::mutex mutex;
  //! Number of the value held; starts one lap back so that "older than wanted" and
  //! "not published yet" are the same test.
  std::uint64_t pos = 0;
  //! Receivers that still have to read the value.
  std::size_t remaining = 0;
  std::optional<T> value;
};

template <class T>
struct BroadcastState {
  //! Slots are allocated a block at a time, when publishing first reaches the block:
  //! a large ring costs nothing until it is used.
  static constexpr std::size_t kBlock = 64;

  explicit BroadcastState(std::size_t requested)
      : capacity(broadcast_capacity(requested)),
        mask(capacity - 1),
        blocks(std::make_unique<std::atomic<BroadcastSlot<T>*>[]>((capacity + kBlock - 1) / kBlock)) {}

  ~BroadcastState() {
    for (std::size_t b = 0; b < block_count(); ++b) delete[] blocks[b].load(std::memory_order_relaxed);
  }

  BroadcastState(const BroadcastState&) = delete;
  BroadcastState& operator=(const BroadcastState&) = delete;

  std::size_t block_count() const noexcept { return (capacity + kBlock - 1) / kBlock; }

  //! The slot of value number `pos`, or null when publishing has not reached its block
  //! yet (so the value is not published).
  BroadcastSlot<T>* find(std::uint64_t pos) const noexcept {
    const std::uint64_t index = pos & mask;
    BroadcastSlot<T>* block = blocks[index / kBlock].load(std::memory_order_acquire);
    return block ? &block[index % kBlock] : nullptr;
  }

  //! The slot of value number `pos`, its block allocated first. Under `tail_mutex`.
  BroadcastSlot<T>& slot_for_publish(std::uint64_t pos) {
    const std::uint64_t index = pos & mask;
    auto& cell = blocks[index / kBlock];
    BroadcastSlot<T>* block = cell.load(std::memory_order_relaxed);
    if (!block) {
      const std::uint64_t first = index - index % kBlock;
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, capacity - first));
      block = new BroadcastSlot<T>[size];
      for (std::size_t i = 0; i < size; ++i) block[i].pos = first + i - capacity;
      cell.store(block, std::memory_order_release);
    }
    return block[index % kBlock];
  }

  const std::uint64_t capacity;
  const std::uint64_t mask;
  const std::unique_ptr<std::atomic<BroadcastSlot<T>*>[]> blocks;

  std::atomic<std::size_t> senders{0};

  std::mutex tail_mutex;  // guards the fields below
  std::uint64_t tail = 0;  // number of the next value to publish
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue waiters;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

//! The sending handle. Copies are cheap and publish into the same channel; the
//! channel closes when the last copy is gone. It keeps no receiver of its own.
template <class T>
class Broadcast {
 public:
  //! A channel whose ring holds `broadcast_capacity(capacity)` values.
  static Broadcast create(std::size_t capacity) {
    return Broadcast(std::make_shared<detail::BroadcastState<T>>(capacity));
  }

  // Copy only: a moved-from handle would be empty, so moves copy.
  Broadcast(const Broadcast& other) : state_(other.state_) { ++state_->senders; }
  Broadcast& operator=(const Broadcast& other) {
    Broadcast copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  ~Broadcast() {
    if (--state_->senders != 0) return;
    std::lock_guard lock(state_->tail_mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }

  //! Hands the value to every current receiver; drops it when there is none. Never
  //! waits; when the ring is full the oldest value is overwritten.
  void publish(T value) const {
    auto& s = *state_;
    std::optional<T> replaced;  // destroyed after the locks are released
    std::lock_guard tail_lock(s.tail_mutex);
    if (s.receivers == 0) return;
    const std::uint64_t pos = s.tail;
    auto& slot = s.slot_for_publish(pos);
    {
      std::lock_guard slot_lock(slot.mutex);
      if (slot.value) replaced.emplace(std::move(*slot.value));
      slot.value.emplace(std::move(value));
      slot.pos = pos;
      slot.remaining = s.receivers;
    }
    s.tail = pos + 1;
    s.waiters.wake_all();
  }

  //! A receiver whose first value is the next one published after this call.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->tail_mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t capacity() const noexcept { return state_->capacity; }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->tail_mutex);
    return state_->receivers;
  }

 private:
  explicit Broadcast(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    ++state_->senders;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

//! The receiving end of one subscriber. Move-only; one `recv` at a time.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { close(); }

  //! Waits for the next value and yields a copy of it; or a lag notice; or `closed`
  //! once every sending handle is gone and everything published was read.
  //! Cancellation: throws `system_error(operation_aborted)`; nothing is skipped.
  boost::asio::awaitable<Received<T>> recv() {
    for (;;) {
      if (auto got = try_recv()) co_return std::move(*got);
      auto state = state_;
      co_await detail::park(state->tail_mutex, state->waiters, state,
                            [this, s = state.get()] { return s->tail != next_ || s->closed; });
    }
  }

  //! Waits until `try_recv` has something to yield (a value, a lag notice or the end)
  //! without taking it. Meant for racing the wait against a timer: `recv` in such a race
  //! can take a value just as the timer wins, and the value is then lost; cancelling
  //! this wait loses nothing.
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    if (!state) co_return;
    co_await detail::park(state->tail_mutex, state->waiters, state,
                          [this, s = state.get()] { return s->tail != next_ || s->closed; });
  }

  //! What `recv` would yield now, or nullopt when the next value is not published yet.
  std::optional<Received<T>> try_recv() {
    if (!state_) return Received<T>{};
    auto& s = *state_;
    if (auto* slot = s.find(next_)) {
      std::lock_guard slot_lock(slot->mutex);
      if (slot->pos == next_) return take(*slot);
    }
    // Not there: decide between "not yet" and "overwritten" with the end of the ring
    // held, so that no publish can slip in between.
    std::lock_guard tail_lock(s.tail_mutex);
    auto* slot = s.find(next_);
    if (!slot) {
      // Publishing has not reached this part of the ring yet.
      if (s.closed) return Received<T>{};
      return std::nullopt;
    }
    std::lock_guard slot_lock(slot->mutex);
    if (slot->pos == next_) return take(*slot);
    if (slot->pos + s.capacity == next_) {
      if (s.closed) return Received<T>{};
      return std::nullopt;
    }
    const std::uint64_t oldest = s.tail - s.capacity;
    Received<T> lag{RecvStatus::lagged, std::nullopt, oldest - next_};
    next_ = oldest;
    return lag;
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  // Under the slot's lock. The last receiver to read a value takes it out of the slot
  // instead of copying it.
  Received<T> take(detail::BroadcastSlot<T>& slot) {
    Received<T> got{RecvStatus::value, std::nullopt, 0};
    ++next_;
    if (--slot.remaining == 0) {
      got.value = std::move(slot.value);
      slot.value.reset();
    } else {
      got.value = slot.value;
    }
    return got;
  }

  void close() {
    auto state = std::move(state_);
    if (!state) return;
    auto& s = *state;
    std::uint64_t until;
    {
      std::lock_guard lock(s.tail_mutex);
      --s.receivers;
      until = s.tail;
    }
    // Count this receiver as having read what it had not; values older than a ring
    // are gone already.
    std::uint64_t k = until - next_ > s.capacity ? until - s.capacity : next_;
    for (; k < until; ++k) {
      // Published, so its block exists.
      auto& slot = *s.find(k);
      std::optional<T> released;
      std::lock_guard slot_lock(slot.mutex);
      if (slot.pos == k && slot.value && --slot.remaining == 0) {
        released = std::move(slot.value);
        slot.value.reset();
      }
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace morvaine::platform
