#pragma once
// Helpers for driving coroutines in tests: a single io_context run on the test thread,
// so "the waiter is parked" is reached by running the context until it is idle rather
// than by sleeping.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "morvaine/testing/run_sync.hpp"

namespace morvaine::platform::testing {

//! A coroutine spawned on a test's io_context, with its result or exception.
template <class T>
struct Spawned {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;

  T get() {
    if (!done) throw std::logic_error("coroutine has not finished");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

//! Spawns `body` on `ioc`; `slot` (when connected) can cancel it.
template <class T>
std::shared_ptr<Spawned<T>> spawn_on(boost::asio::io_context& ioc, boost::asio::awaitable<T> body,
                                     boost::asio::cancellation_slot slot = {}) {
  auto out = std::make_shared<Spawned<T>>();
  auto wrapper = [](std::shared_ptr<Spawned<T>> out, boost::asio::awaitable<T> body) -> boost::asio::awaitable<void> {
    try {
      out->value.emplace(co_await std::move(body));
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  };
  boost::asio::co_spawn(ioc, wrapper(out, std::move(body)),
                        boost::asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        }));
  return out;
}

//! The error code a finished coroutine threw as system_error (success when none).
template <class T>
boost::system::error_code error_of(const Spawned<T>& spawned) {
  if (!spawned.error) return {};
  try {
    std::rethrow_exception(spawned.error);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
    return boost::asio::error::fault;
  }
}

using morvaine::testing::run_sync;

//! Runs ready handlers until none is left: every spawned coroutine has either ended or
//! is parked waiting for something outside the context.
inline void run_until_idle(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
  ioc.restart();
}

}  // namespace morvaine::platform::testing
