#pragma once
//! Runs a coroutine to completion from a plain test body, in one of three places: a
//! fresh io_context, an io_context the test already holds (both run on the test's
//! thread until they have no work left), or an executor that other threads run (the
//! test thread blocks until the coroutine ends). What the coroutine throws is rethrown.
//!
//!     auto response = run_sync(client.fetch(request));

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace morvaine::testing {

namespace detail {

//! Each throws std::logic_error when the context stopped before `task` ended.
void run_fresh(boost::asio::awaitable<void> task);
void run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<void> task);
void wait_for_completion(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

template <typename T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

//! Runs `task` on a fresh single-threaded io_context on this thread.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  detail::run_fresh(detail::keep_result(std::move(task), result));
  return std::move(*result);
}

inline void run_sync(boost::asio::awaitable<void> task) { detail::run_fresh(std::move(task)); }

//! Runs `task` on `io` on this thread (restarting `io` first, so that one context can
//! serve several calls) until `io` has no work left.
template <typename T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  detail::run_to_completion(io, detail::keep_result(std::move(task), result));
  return std::move(*result);
}

inline void run_sync(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  detail::run_to_completion(io, std::move(task));
}

//! Runs `task` on `executor`, which other threads run, and blocks until it ends.
template <typename T>
T run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  detail::wait_for_completion(executor, detail::keep_result(std::move(task), result));
  return std::move(*result);
}

inline void run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  detail::wait_for_completion(executor, std::move(task));
}

}  // namespace morvaine::testing
