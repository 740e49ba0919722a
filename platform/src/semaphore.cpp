#include "morvaine/platform/semaphore.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morvaine/platform/detail/wait.hpp"

namespace morvaine::platform {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
  WaitQueue waiters;

  //! Under `mutex`: a permit for a caller that is not queued, if the queue is empty.
  bool take() {
    if (!waiters.empty() || available == 0) return false;
    --available;
    return true;
  }
  void give_back() {
    std::lock_guard lock(mutex);
    // FIFO hand-over: the oldest waiter gets the permit directly, so a newcomer calling
    // try_acquire in between cannot overtake it.
    if (!waiters.wake_one()) ++available;
  }
};
}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (auto state = std::move(state_)) state->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

AsyncSemaphore::~AsyncSemaphore() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(boost::asio::error::operation_aborted);
}

boost::asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->take()) co_return SemaphorePermit(state);
  }
  // A normal return means the permit is ours: either `take` succeeded under the lock
  // or a releasing holder handed it over when it woke us.
  co_await detail::park(state->mutex, state->waiters, state, [s = state.get()] { return s->take(); });
  co_return SemaphorePermit(state);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (!state_->take()) return std::nullopt;
  return SemaphorePermit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace morvaine::platform
