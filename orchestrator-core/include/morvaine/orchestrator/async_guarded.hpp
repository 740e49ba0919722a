#pragma once
//! A value behind an asynchronous mutex: `co_await guarded.lock()` waits its turn
//! (first come, first served) without blocking the thread, and the returned lock may
//! be held across waits. Thread-safe.
//!
//! A value that is also kept elsewhere (a file) can be put away: it is dropped from
//! memory, and the next lock brings it back through the reload it was put away with.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/semaphore.hpp"

namespace morvaine::orchestrator {

template <typename T>
class AsyncGuarded {
 public:
  //! Brings a put-away value back; runs under the mutex, inside `lock()`.
  using Reload = std::function<boost::asio::awaitable<T>()>;

  //! Access to the value while held; releases the mutex when destroyed.
  class Lock {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    //! Drops the value now; the next lock gets it from `reload`, which stays for
    //! `put_back`.
    void put_away(Reload reload) const {
      owner_->reload_ = std::move(reload);
      put_back();
    }
    //! Drops the value again when it has a reload (it was put away before); otherwise
    //! nothing.
    void put_back() const {
      if (!owner_->reload_) return;
      (void)std::exchange(owner_->value_, T());
      owner_->away_ = true;
    }

   private:
    friend class AsyncGuarded;
    Lock(platform::SemaphorePermit permit, AsyncGuarded* owner) : permit_(std::move(permit)), owner_(owner) {}
    platform::SemaphorePermit permit_;
    AsyncGuarded* owner_;
  };

  template <typename... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncGuarded(const AsyncGuarded&) = delete;
  AsyncGuarded& operator=(const AsyncGuarded&) = delete;

  //! A guarded value that starts put away: the first lock gets it from `reload`.
  static std::shared_ptr<AsyncGuarded> make_put_away(Reload reload) {
    auto guarded = std::make_shared<AsyncGuarded>();
    guarded->reload_ = std::move(reload);
    guarded->away_ = true;
    return guarded;
  }

  //! Cancellation: a caller still waiting throws `system_error(operation_aborted)`;
  //! one cancelled while a reload runs leaves the value put away.
  boost::asio::awaitable<Lock> lock() {
    auto permit = co_await mutex_.acquire();
    if (away_) {
      auto reloading = reload_();
      value_ = co_await std::move(reloading);
      away_ = false;
    }
    co_return Lock(std::move(permit), this);
  }

 private:
  platform::AsyncSemaphore mutex_{1};
  T value_;
  Reload reload_;
  bool away_ = false;
};

}  // namespace morvaine::orchestrator
