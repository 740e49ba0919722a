#pragma once
// Runs one coroutine to its end on a private io_context, for tests of code that has no
// other asynchronous peer.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace morvaine::api_gateway::testing {

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { error = e; });
    ioc.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { error = e; });
    ioc.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace morvaine::api_gateway::testing
