#include "morvaine/platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "morvaine/platform/log.hpp"

namespace morvaine::platform {

namespace asio = boost::asio;

namespace {

// An io_context whose shutdown and destruction can be split, so that a runtime can
// shut all its contexts down before it destroys any of them.
class Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  using asio::execution_context::destroy;
  using asio::execution_context::shutdown;
};

void run_context(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // A handler outside any task threw (tasks record their own faults); the other
      // coroutines of this context keep running.
      log::get("morvaine_platform").error("unhandled exception on an io thread: {}", e.what());
    } catch (...) {
      log::get("morvaine_platform").error("unhandled exception on an io thread");
    }
  }
}

}  // namespace

// The threads start with the first job: a daemon that has not needed the pool yet (at
// start-up, before it listens) has not paid for them.
struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : threads(threads) {}
  const std::size_t threads;
  std::mutex mutex;
  std::optional<asio::thread_pool> pool;  // guarded by `mutex` until `stopped`
  bool stopped = false;
  std::once_flag joined;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 4 : threads)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::unique_ptr<detail::BlockingJob> job) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  if (!impl_->pool) impl_->pool.emplace(impl_->threads);
  asio::post(*impl_->pool, [job = std::move(job)] { job->run(); });
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    if (!impl_->pool) return;
    impl_->pool->stop();
  }
  // No one starts the pool once it is stopped; a second caller waits for the join too.
  std::call_once(impl_->joined, [this] { impl_->pool->join(); });
}

namespace {

//! One helper of `share_work`: counts `done` down once it ran or was dropped.
class SharedWork final : public detail::BlockingJob {
 public:
  SharedWork(const std::function<void()>& work, std::latch& done) : work_(work), done_(done) {}
  ~SharedWork() override { done_.count_down(); }
  void run() override { work_(); }

 private:
  const std::function<void()>& work_;
  std::latch& done_;
};

}  // namespace

void share_work(BlockingPool& pool, std::size_t helpers, const std::function<void()>& work) {
  std::latch done(static_cast<std::ptrdiff_t>(helpers));
  for (std::size_t i = 0; i < helpers; ++i) pool.submit(std::make_unique<SharedWork>(work, done));
  work();
  done.wait();
}

struct Runtime::Impl {
  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  std::unique_ptr<BlockingPool> pool;
  std::once_flag started;
  std::once_flag joined;
};

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads, bool start_threads)
    : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_->pool = std::make_unique<BlockingPool>(blocking_threads);
  impl_->contexts.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->contexts.push_back(std::make_unique<Context>());
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  if (start_threads) start();
}

void Runtime::start() {
  std::call_once(impl_->started, [this] {
    impl_->threads.reserve(impl_->contexts.size());
    for (auto& context : impl_->contexts) {
      impl_->threads.emplace_back([c = context.get()] { run_context(*c); });
    }
  });
}

Runtime::~Runtime() {
  stop();
  join();
  // The work guards refer to the contexts' schedulers, which `destroy` frees.
  impl_->guards.clear();
  // Destroy the coroutines still pending. Shutting a context down can post into the
  // others (a destroyed coroutine wakes a waiter elsewhere), so every context is shut
  // down before any is destroyed.
  for (auto& context : impl_->contexts) context->shutdown();
  for (auto& context : impl_->contexts) context->destroy();
}

asio::any_io_executor Runtime::executor() {
  const auto i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size();
  return impl_->contexts[i]->get_executor();
}

asio::any_io_executor Runtime::executor_at(std::size_t index) const {
  return impl_->contexts.at(index)->get_executor();
}

std::size_t Runtime::size() const noexcept { return impl_->contexts.size(); }

BlockingPool& Runtime::blocking_pool() noexcept { return *impl_->pool; }

void Runtime::stop() {
  for (auto& context : impl_->contexts) context->stop();
}

void Runtime::join() {
  // A runtime that never started has no threads to wait for.
  std::call_once(impl_->started, [] {});
  std::call_once(impl_->joined, [this] {
    for (auto& thread : impl_->threads) thread.join();
    impl_->pool->stop();
  });
}

}  // namespace morvaine::platform
