#pragma once
// Racing the run's long waits against the session's cancel flag. Internal to the loop.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvaine/agent_runtime/cancel.hpp"

namespace morvaine::agent_runtime::detail {

template <class T>
using Finished = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Awaits `work` unless the flag is set first or while it runs: then `work` is abandoned
// (Asio's terminal cancellation reaches whatever it awaits: the HTTP transfer, the child
// process, the timer) and nothing is returned. A failure of `work` propagates, as does
// the cancellation of the caller. Pass `work` as a named variable.
template <class T>
boost::asio::awaitable<std::optional<Finished<T>>> unless_cancelled(const CancelFlag& flag,
                                                                    boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<T>) {
    // One race for both kinds: a wait without a value finishes with a monostate.
    auto finished = [](asio::awaitable<void> inner) -> asio::awaitable<std::monostate> {
      co_await std::move(inner);
      co_return std::monostate{};
    }(std::move(work));
    co_return co_await unless_cancelled(flag, std::move(finished));
  } else {
    if (flag.is_cancelled()) co_return std::nullopt;
    const auto executor = co_await asio::this_coro::executor;
    auto cancelled = flag.wait();
    // The first to end decides, failure or not; the other one is cancelled and awaited.
    auto [order, work_error, value, wait_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                         asio::co_spawn(executor, std::move(cancelled), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) {
      if (wait_error) std::rethrow_exception(wait_error);
      co_return std::nullopt;
    }
    if (work_error) std::rethrow_exception(work_error);
    co_return std::optional<Finished<T>>(std::move(value));
  }
}

}  // namespace morvaine::agent_runtime::detail
