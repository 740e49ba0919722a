#pragma once
//! Runs a coroutine to completion from a plain test body.

#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines
// that it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvaine::testing {

//! Runs one coroutine to completion on a fresh single-threaded io_context and returns
//! its result (exceptions are rethrown).
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  auto wrapper = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, wrapper(std::move(task), result), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_sync(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

//! Runs one coroutine on `executor` (another thread's, such as a runtime's) and blocks
//! the calling thread until it is done; returns its result (exceptions are rethrown).
template <typename T>
T run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  boost::asio::co_spawn(executor, std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return future.get();
}

inline void run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  boost::asio::co_spawn(executor, std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  future.get();
}

}  // namespace morvaine::testing

#pragma GCC diagnostic pop
