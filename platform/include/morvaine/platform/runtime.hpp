#pragma once
//! The async runtime: a fixed set of single-threaded io_contexts, one per core, each run
//! by its own thread, plus a thread pool for blocking work (file walks, libsecret).
//!
//! A coroutine stays on the executor it was spawned on; connections and sessions are
//! spread over the contexts by `Runtime::executor()`.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "morvaine/platform/detail/wait.hpp"

namespace morvaine::platform {

namespace detail {
//! One unit of blocking work for a `BlockingPool`.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};
}  // namespace detail

//! Threads for blocking work, kept off the io threads.
class BlockingPool {
 public:
  //! `threads` 0 means 4.
  explicit BlockingPool(std::size_t threads = 0);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  //! Lets running jobs finish and drops queued ones (see `stop`), then joins.
  ~BlockingPool();

  //! Thread-safe. Queues a job; after `stop` the job is dropped without running.
  void submit(std::unique_ptr<detail::BlockingJob> job);
  //! Stops taking jobs and joins the threads; jobs not started yet are dropped (their
  //! waiters are destroyed with their io_context, or wait on if it lives on).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

//! Runs `work` on `helpers` threads of `pool` and on the calling thread at once, and
//! returns once every run has returned (a helper the pool drops counts as returned).
//! For blocking work split by the runs themselves, e.g. over a shared counter.
void share_work(BlockingPool& pool, std::size_t helpers, const std::function<void()>& work);

namespace detail {
template <class R>
struct BlockingResult {
  std::mutex mutex;
  WaitQueue waiters;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

template <class R, class F>
class BlockingCall final : public BlockingJob {
 public:
  BlockingCall(std::shared_ptr<BlockingResult<R>> result, F fn)
      : result_(std::move(result)), fn_(std::move(fn)) {}

  void run() override {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        result_->value.emplace(true);
      } else {
        result_->value.emplace(fn_());
      }
    } catch (...) {
      result_->error = std::current_exception();
    }
    std::lock_guard lock(result_->mutex);
    result_->done = true;
    result_->waiters.wake_all();
  }

 private:
  std::shared_ptr<BlockingResult<R>> result_;
  F fn_;
};
}  // namespace detail

//! Runs `fn` on `pool` and resumes the caller on its own executor with fn's result (or
//! rethrows fn's exception).
//! Cancellation: ignored while fn runs, since fn cannot be interrupted; the caller's
//! next wait after the return sees a pending cancellation.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<detail::BlockingResult<R>>();
  pool.submit(std::make_unique<detail::BlockingCall<R, F>>(result, std::move(fn)));
  co_await detail::park(result->mutex, result->waiters, result,
                        [r = result.get()] { return r->done; }, /*cancellable=*/false);
  // `done` was set under the mutex after value/error were written.
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

//! The text of a blocking job that ended without a result.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

//! Runs blocking `fn` on `pool` and waits for it; nothing when fn threw, so that the
//! caller answers with its own text. A cancelled wait still ends the caller. `fn` is
//! taken by reference: await the result at once (a GCC 12 pitfall, see task.hpp).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> try_run_blocking(BlockingPool& pool, F& fn) {
  try {
    co_return co_await run_blocking(pool, [&fn] { return fn(); });
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

class Runtime {
 public:
  //! `threads` io_contexts, each run by its own thread; 0 means one per hardware
  //! thread. `blocking_threads` for the blocking pool; 0 means 4; they start with its
  //! first job. Without `start_threads` the io threads wait for `start()`: work can be
  //! queued (a listener bound) before any thread exists.
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0, bool start_threads = true);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  //! Stops and joins, then destroys every coroutine still waiting: first all contexts
  //! are shut down, then all are destroyed, so no context posts into one that is gone.
  ~Runtime();

  //! Thread-safe. The next context's executor, round-robin.
  boost::asio::any_io_executor executor();
  //! The executor of context `index` (0 <= index < size()).
  boost::asio::any_io_executor executor_at(std::size_t index) const;
  std::size_t size() const noexcept;

  BlockingPool& blocking_pool() noexcept;

  //! Starts the io threads (once; later calls do nothing).
  void start();

  //! Thread-safe. Makes every context's thread return as soon as possible; pending
  //! work stays queued until the runtime is destroyed.
  void stop();
  //! Waits for the io threads and the blocking pool to finish (after `stop`). Do not
  //! call it from one of the runtime's own threads.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvaine::platform
