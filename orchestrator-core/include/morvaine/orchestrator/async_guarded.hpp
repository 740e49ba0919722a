#pragma once
//! A value behind an asynchronous mutex: `co_await guarded.lock()` waits its turn
//! (first come, first served) without blocking the thread, and the returned lock may
//! be held across waits. Thread-safe.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/semaphore.hpp"

namespace morvaine::orchestrator {

template <typename T>
class AsyncGuarded {
 public:
  //! Access to the value while held; releases the mutex when destroyed.
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncGuarded;
    Lock(platform::SemaphorePermit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    platform::SemaphorePermit permit_;
    T* value_;
  };

  template <typename... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncGuarded(const AsyncGuarded&) = delete;
  AsyncGuarded& operator=(const AsyncGuarded&) = delete;

  //! Cancellation: a caller still waiting throws `system_error(operation_aborted)`.
  boost::asio::awaitable<Lock> lock() {
    auto permit = co_await mutex_.acquire();
    co_return Lock(std::move(permit), &value_);
  }

 private:
  platform::AsyncSemaphore mutex_{1};
  T value_;
};

}  // namespace morvaine::orchestrator
