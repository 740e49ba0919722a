/*
 * Runs a coroutine to its end from synchronous code: either on an io_context driven by the calling
 * thread, or on another executor while this thread blocks. The coroutine's exception is rethrown
 * here.
 */
#include "morvaine/testing/run_sync.hpp"

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace morvaine::testing::detail {

void run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  // A context that once ran out of work stays stopped until restarted, so reusing one would
  // otherwise return at once.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("the io_context stopped before the coroutine ended");
}

void run_fresh(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  run_to_completion(io, std::move(task));
}

void wait_for_completion(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  // Shared with the completion handler: it runs on another thread and may outlive a
  // wait that ended by an exception here.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  boost::asio::co_spawn(executor, std::move(task), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  // Blocks until the completion handler fires, rethrowing any exception it stored.
  ended.get();
}

}  // namespace morvaine::testing::detail
