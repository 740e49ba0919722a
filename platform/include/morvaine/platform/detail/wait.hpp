#pragma once
//! The one parking mechanism behind every async primitive of the platform
//! (one-shot, channel, semaphore, broadcast, task join, blocking work).
//!
//! A primitive keeps its state under its own `std::mutex` together with a `WaitQueue`.
//! A coroutine that has to wait calls `park`, which queues it and suspends it; a waker
//! takes the same mutex, changes the state and calls `wake_one` / `wake_all`. The woken
//! coroutine is resumed through a post to its own executor, never inline in the waker,
//! and then looks at the state again under the mutex. Wake-ups carry no data, so a
//! waiter that is cancelled or destroyed before it resumes loses nothing.
//!
//! Shutdown: parked waiters are tracked per execution context. When an io_context is
//! shut down, every coroutine parked by a coroutine of that context is destroyed with
//! it, and a later wake-up of that waiter is a no-op: nothing is ever posted to a
//! context that has gone.

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace morvaine::platform::detail {

class WaitNode;

//! FIFO of parked coroutines. Not synchronised itself: every call is made under the
//! mutex of the primitive that owns it, the same mutex its waiters pass to `park`.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  bool empty() const noexcept { return head_ == nullptr; }

  //! Resumes the oldest waiter that can still be resumed. False when there was none
  //! (waiters of a context that was shut down are skipped and dropped).
  bool wake_one(boost::system::error_code ec = {});
  //! Resumes every queued waiter.
  void wake_all(boost::system::error_code ec = {});

  // For park() only.
  void push(std::shared_ptr<WaitNode> node);
  bool erase(WaitNode& node);

 private:
  std::shared_ptr<WaitNode> pop();

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

//! Suspends the calling coroutine until a waker resumes it through `queue`.
//!
//! `ready` is called once under `mutex` after the coroutine has been prepared for
//! suspension: when it returns true the coroutine resumes at once (through its
//! executor), otherwise it is queued. `keep_alive` holds the primitive's state for as
//! long as the wait can still be cancelled. A wake-up with an error code throws it as
//! `boost::system::system_error`.
//!
//! Cancellation (terminal, partial or total), when `cancellable`: a waiter still in the
//! queue is removed and the call throws `system_error(operation_aborted)`; a waiter that
//! was already woken completes normally. Either way the primitive stays consistent.
boost::asio::awaitable<void> park(std::mutex& mutex, WaitQueue& queue,
                                  std::shared_ptr<const void> keep_alive,
                                  std::function<bool()> ready, bool cancellable = true);

}  // namespace morvaine::platform::detail
