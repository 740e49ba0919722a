#pragma once
//! The session's cancel flag, shared by the session record, the session run and every
//! agent run of the session. Runs read it at their turn boundaries and before each tool
//! call, and race every long wait (the model request, a back-off, a tool call, a wait on
//! the user) against it, so that cancelling ends the work in progress at once instead of
//! at its next boundary.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvaine::agent_runtime {

//! A shared handle: copies share one flag. Thread-safe.
class CancelFlag {
 public:
  //! A fresh flag, not set.
  CancelFlag();

  //! Sets the flag (for good) and runs every registered waker once, on the calling
  //! thread, outside the flag's lock. Later calls do nothing.
  void cancel() const;
  bool is_cancelled() const noexcept;

  //! Keeps a waker registered while it lives; destroying it unregisters the waker.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class CancelFlag;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };

  //! Registers `waker` to run when the flag is set; when it is set already, runs it now.
  //! A waker may run after its subscription was destroyed (when `cancel` had already
  //! taken it), so it must own everything it touches (capture by value).
  [[nodiscard]] Subscription on_cancel(std::function<void()> waker) const;

  //! Completes once the flag is set (at once when it is), resumed on the caller's
  //! executor. Cancellation: throws `system_error(operation_aborted)`.
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morvaine::agent_runtime
