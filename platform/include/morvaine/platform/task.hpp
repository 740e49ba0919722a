#pragma once
//! Tasks: coroutines spawned onto an executor with a handle that reports how they
//! ended (completed with a value, faulted with an unhandled exception, or aborted),
//! and `TaskGroup`, the owner that can cancel its tasks and wait until all have ended.
//!
//! A task's state is shared between the running coroutine and its handles, so neither
//! a handle nor a group can be left with a dangling reference: a task whose coroutine
//! is destroyed without ending (its io_context shut down) is recorded as aborted.
//!
//! Spawn tasks onto single-threaded executors (a runtime context, or a strand): an
//! abort is delivered by a post to the task's executor.
//!
//! GCC 12 coroutine pitfalls. Every coroutine in this code base is written around these
//! miscompilations; the notes elsewhere point here.
//! - Await only named variables. A temporary built in the awaiting expression (an
//!   aggregate such as `co_await send(Request{.url = u})`, a converted argument, a
//!   predicate lambda) can be destroyed twice or handed over corrupted. Build it in a
//!   variable and move it in. Request types that are often passed this way are not
//!   aggregates on purpose, so the bad form does not compile.
//! - Never put `co_await` inside a conditional expression (`c ? co_await a() : co_await
//!   b()`, or `co_await (c ? a() : b())`): the result is destroyed twice. Choose the
//!   awaitable in one statement and await it in the next, or use `if`.
//! - Do not pass a closure with owning captures (a `std::string`, a `shared_ptr`) by value
//!   into a coroutine: its copy into the frame frees a string's inline buffer. Take it by
//!   reference and await the result at once, or capture by reference.
//! - GCC also reports a false -Wmismatched-new-delete on larger coroutine frames that it
//!   inlines; the build turns that warning off once (cmake/Morvaine.cmake), so no file
//!   needs a pragma for it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvaine/platform/detail/wait.hpp"

namespace boost::asio {
class cancellation_signal;
}

namespace morvaine::platform {

enum class TaskEnd { completed, faulted, aborted };

template <class T>
struct TaskOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  TaskEnd end = TaskEnd::aborted;
  //! The task's result; set when `end` is `completed` (and only for the first join).
  std::optional<Value> value;
  //! The unhandled exception's `what()` text when `end` is `faulted`.
  std::string fault;

  bool completed() const noexcept { return end == TaskEnd::completed; }
  bool faulted() const noexcept { return end == TaskEnd::faulted; }
  bool aborted() const noexcept { return end == TaskEnd::aborted; }
  //! Why the task did not complete: the fault text, "task was cancelled", or "".
  std::string error_text() const {
    switch (end) {
      case TaskEnd::completed: return {};
      case TaskEnd::faulted: return fault;
      case TaskEnd::aborted: return "task was cancelled";
    }
    return {};
  }
};

template <class T>
class TaskHandle;
class TaskGroup;

namespace detail {

class TaskGroupState;

class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  explicit TaskStateBase(boost::asio::any_io_executor executor);
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;
  virtual ~TaskStateBase();

  //! Thread-safe. Requests terminal cancellation of the coroutine (posted to its
  //! executor); a task that has not started yet never runs its body.
  void abort();
  bool abort_requested() const noexcept { return abort_requested_.load(); }
  bool is_finished() const;

  //! Records the end from an exception that escaped the task's body: aborted when an
  //! abort was requested and the exception is `operation_aborted`, else faulted.
  void fail(std::exception_ptr error);
  //! Records `aborted` unless the task already ended.
  void finish_aborted();

  // The fields below are guarded by `mutex`.
  mutable std::mutex mutex;
  WaitQueue joiners;
  bool ended = false;
  TaskEnd end = TaskEnd::aborted;
  std::string fault;

 protected:
  //! Marks the end under `lock`, leaves the group, wakes joiners, releases the lock.
  void finish_locked(std::unique_lock<std::mutex>& lock, TaskEnd how, std::string text);

 private:
  friend class TaskGroupState;
  friend void launch(std::shared_ptr<TaskStateBase> state, boost::asio::awaitable<void> body);

  std::atomic<bool> abort_requested_{false};
  boost::asio::any_io_executor executor_;
  std::unique_ptr<boost::asio::cancellation_signal> signal_;
  std::shared_ptr<TaskGroupState> group_;
  std::uint64_t group_id_ = 0;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using Value = typename TaskOutcome<T>::Value;
  using TaskStateBase::TaskStateBase;

  void complete(Value value) {
    std::unique_lock lock(mutex);
    if (ended) return;
    value_.emplace(std::move(value));
    finish_locked(lock, TaskEnd::completed, {});
  }

  //! Under `mutex`, once ended.
  TaskOutcome<T> take_outcome() {
    TaskOutcome<T> out;
    out.end = end;
    out.fault = fault;
    out.value = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<Value> value_;
};

//! Runs `body` on the state's executor under the state's cancellation signal.
void launch(std::shared_ptr<TaskStateBase> state, boost::asio::awaitable<void> body);

//! Records `aborted` when the task's coroutine is destroyed before it ended. Passed as
//! a parameter so that it lives in the coroutine frame from its creation: a task whose
//! context is destroyed before it ever ran ends too.
class TaskEndGuard {
 public:
  explicit TaskEndGuard(std::shared_ptr<TaskStateBase> state) : state_(std::move(state)) {}
  TaskEndGuard(TaskEndGuard&&) noexcept = default;
  TaskEndGuard& operator=(TaskEndGuard&&) = delete;
  ~TaskEndGuard() {
    if (state_) state_->finish_aborted();
  }

 private:
  std::shared_ptr<TaskStateBase> state_;
};

template <class T>
boost::asio::awaitable<void> run_task(TaskEndGuard /*guard*/, std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> body) {
  if (state->abort_requested()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->complete(std::monostate{});
    } else {
      state->complete(co_await std::move(body));
    }
  } catch (...) {
    state->fail(std::current_exception());
  }
}

class TaskGroupState : public std::enable_shared_from_this<TaskGroupState> {
 public:
  void add(const std::shared_ptr<TaskStateBase>& task);
  void remove(std::uint64_t id);
  void cancel_all();
  std::size_t running() const;

  mutable std::mutex mutex;
  WaitQueue waiters;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskStateBase>> tasks;
  std::uint64_t next_id = 1;
};

}  // namespace detail

//! The handle of a spawned task. Move-only. A handle from `spawn` owns its task:
//! destroying it (or assigning another task to it) aborts the task unless it has ended
//! or was given up with `detach`. A handle from `TaskGroup::spawn` does not: the group
//! owns that task, and the handle only joins or aborts it.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&& other) noexcept
      : state_(std::move(other.state_)), owns_(std::exchange(other.owns_, false)) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      abort_if_owned();
      state_ = std::move(other.state_);
      owns_ = std::exchange(other.owns_, false);
    }
    return *this;
  }
  ~TaskHandle() { abort_if_owned(); }

  //! Waits until the task has ended and reports how. The value goes to the first join;
  //! a later join sees the same end without the value.
  //! Cancellation: throws `system_error(operation_aborted)`; the task itself runs on.
  boost::asio::awaitable<TaskOutcome<T>> join() {
    auto state = state_;
    if (!state) throw std::logic_error("join on an empty task handle");
    co_await detail::park(state->mutex, state->joiners, state,
                          [s = state.get()] { return s->ended; });
    std::lock_guard lock(state->mutex);
    co_return state->take_outcome();
  }

  //! Thread-safe. Cancels the task (terminal cancellation at its current or next wait);
  //! no effect once it has ended. Its outcome is `aborted` when the cancellation ends
  //! it, or whatever the task made of it when it catches the cancellation itself.
  void abort() const {
    if (state_) state_->abort();
  }

  //! Gives the task up: it runs on to its end with nobody to join or abort it, and the
  //! handle is left empty. For the rare task that must outlive every owner; prefer a
  //! `TaskGroup` that somebody waits for.
  void detach() noexcept {
    owns_ = false;
    state_.reset();
  }

  bool is_finished() const { return !state_ || state_->is_finished(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend TaskHandle<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>);
  friend class TaskGroup;
  TaskHandle(std::shared_ptr<detail::TaskState<T>> state, bool owns) : state_(std::move(state)), owns_(owns) {}

  void abort_if_owned() noexcept {
    if (owns_ && state_) state_->abort();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  bool owns_ = false;
};

//! Starts `body` as a task on `executor` (a single-threaded one). The handle owns the
//! task: dropping it aborts the task (see `TaskHandle::detach`).
template <class T>
[[nodiscard]] TaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  detail::launch(state, detail::run_task<T>(detail::TaskEndGuard(state), state, std::move(body)));
  return TaskHandle<T>(state, /*owns=*/true);
}

//! Owns spawned tasks: cancels them together and waits until all have ended. Declare it
//! as the last member of its owner, so its tasks may use every member above it.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  //! Aborts the tasks still running; it does not wait for them (await `wait_all`
  //! first when the owner's members must outlive them).
  ~TaskGroup();

  //! Starts `body` as a task of this group on `executor` (a single-threaded one). The
  //! group owns the task; the handle may be dropped.
  template <class T>
  TaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(executor);
    state_->add(state);
    detail::launch(state, detail::run_task<T>(detail::TaskEndGuard(state), state, std::move(body)));
    return TaskHandle<T>(state, /*owns=*/false);
  }

  //! Thread-safe. Aborts every task of the group that is still running.
  void cancel_all();

  //! Waits until no task of the group is running, including tasks spawned meanwhile.
  //! Cancellation: throws `system_error(operation_aborted)`; the tasks run on.
  boost::asio::awaitable<void> wait_all();

  //! Tasks spawned into the group that have not ended yet.
  std::size_t running() const;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace morvaine::platform
