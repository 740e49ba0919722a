#include "morvaine/platform/task.hpp"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace morvaine::platform {

namespace asio = boost::asio;

namespace detail {

TaskStateBase::TaskStateBase(asio::any_io_executor executor)
    : executor_(std::move(executor)), signal_(std::make_unique<asio::cancellation_signal>()) {}

TaskStateBase::~TaskStateBase() = default;

bool TaskStateBase::is_finished() const {
  std::lock_guard lock(mutex);
  return ended;
}

void TaskStateBase::abort() {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    abort_requested_ = true;
  }
  // The signal belongs to the coroutine's executor: emit it there. `ended` only changes
  // on that executor too, so the check below cannot race with the task's end.
  asio::post(executor_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex);
      if (self->ended) return;
    }
    self->signal_->emit(asio::cancellation_type::terminal);
  });
}

void TaskStateBase::finish_locked(std::unique_lock<std::mutex>& lock, TaskEnd how, std::string text) {
  ended = true;
  end = how;
  fault = std::move(text);
  // Out of the group before any joiner resumes, so that a joiner sees the group's count
  // without this task. Lock order: task, then group (the group never locks a task).
  if (group_) group_->remove(group_id_);
  joiners.wake_all();
  lock.unlock();
}

void TaskStateBase::fail(std::exception_ptr error) {
  TaskEnd how = TaskEnd::faulted;
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (abort_requested() && e.code() == asio::error::operation_aborted) how = TaskEnd::aborted;
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  std::unique_lock lock(mutex);
  if (ended) return;
  if (how == TaskEnd::aborted) text.clear();
  finish_locked(lock, how, std::move(text));
}

void TaskStateBase::finish_aborted() {
  std::unique_lock lock(mutex);
  if (ended) return;
  finish_locked(lock, TaskEnd::aborted, {});
}

void launch(std::shared_ptr<TaskStateBase> state, asio::awaitable<void> body) {
  auto slot = state->signal_->slot();
  auto executor = state->executor_;
  // The body records its own end (run_task catches everything, and a destroyed
  // coroutine records `aborted`). The completion handler only keeps the state alive:
  // the coroutine's cancellation state lives in the state's signal and is still used
  // after the body ends, until co_spawn hands over to this handler.
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(slot, [keep = std::move(state)](std::exception_ptr) {}));
}

void TaskGroupState::add(const std::shared_ptr<TaskStateBase>& task) {
  std::lock_guard lock(mutex);
  task->group_ = shared_from_this();
  task->group_id_ = next_id++;
  tasks.emplace(task->group_id_, task);
}

void TaskGroupState::remove(std::uint64_t id) {
  std::lock_guard lock(mutex);
  tasks.erase(id);
  if (tasks.empty()) waiters.wake_all();
}

void TaskGroupState::cancel_all() {
  std::vector<std::shared_ptr<TaskStateBase>> live;
  {
    std::lock_guard lock(mutex);
    live.reserve(tasks.size());
    for (auto& [id, weak] : tasks) {
      if (auto task = weak.lock()) live.push_back(std::move(task));
    }
  }
  for (auto& task : live) task->abort();
}

std::size_t TaskGroupState::running() const {
  std::lock_guard lock(mutex);
  return tasks.size();
}

}  // namespace detail

TaskGroup::TaskGroup() : state_(std::make_shared<detail::TaskGroupState>()) {}

TaskGroup::~TaskGroup() { state_->cancel_all(); }

void TaskGroup::cancel_all() { state_->cancel_all(); }

asio::awaitable<void> TaskGroup::wait_all() {
  auto state = state_;
  co_await detail::park(state->mutex, state->waiters, state, [s = state.get()] { return s->tasks.empty(); });
}

std::size_t TaskGroup::running() const { return state_->running(); }

}  // namespace morvaine::platform
