#pragma once
//! Asynchronous counting semaphore with first-come first-served waiters.
//!
//! Thread-safe; a waiter is resumed on its own executor.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace morvaine::platform {

namespace detail {
struct SemaphoreState;
}

//! One permit of an `AsyncSemaphore`. Move-only; gives the permit back when destroyed
//! (or on `release`). Stays valid after the semaphore itself is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  //! Gives the permit back now; a no-op on an empty permit.
  void release();
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::SemaphoreState> state_;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  //! Coroutines still waiting for a permit are resumed with
  //! `system_error(operation_aborted)`.
  ~AsyncSemaphore();

  //! Waits for a permit. Waiters are served in the order they started waiting; a new
  //! caller never overtakes a queued one.
  //! Cancellation: a waiter still queued throws `system_error(operation_aborted)` and
  //! takes no permit; one that was already handed a permit gets it.
  boost::asio::awaitable<SemaphorePermit> acquire();

  //! A permit if one is free and nobody is queued, without waiting.
  std::optional<SemaphorePermit> try_acquire();

  //! Permits free right now.
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace morvaine::platform
