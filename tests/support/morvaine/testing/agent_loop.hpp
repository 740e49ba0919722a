#pragma once
//! Test peers of the agent loop: a scripted `ModelClient` that answers turn by turn and
//! records every request, tools whose results the test chooses, an event recorder for
//! the bus, and `run_sync`, which runs one coroutine to completion.
//!
//!     auto model = std::make_shared<ScriptedModel>();
//!     model->push(ScriptedModel::reply(R"({"action":"done","summary":"ok"})"));
//!     auto result = run_sync(run.run());

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvaine/event_bus/bus.hpp"
#include "morvaine/model_client/model_client.hpp"
#include "morvaine/tool_host/tool.hpp"

#include "morvaine/testing/run_sync.hpp"

namespace morvaine::testing {

//! Gives other coroutines of the executor a turn.
inline boost::asio::awaitable<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

//! Waits, one millisecond at a time, until `ready` holds or `limit` has passed; true
//! when it held. Only a bound against hanging: tests never assert on the time taken.
inline boost::asio::awaitable<bool> wait_until(std::function<bool()> ready,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

//! A model that answers with its script, one step per model call, and records every
//! request. Thread-safe. A call past the end of the script fails the test loudly.
class ScriptedModel final : public model_client::ModelClient {
 public:
  struct Step {
    std::variant<model_client::ChatResponse, model_client::ModelError> result;
    //! Streamed before the result; for a reply without pieces its text goes as one piece.
    std::vector<model_client::StreamPiece> pieces;
    //! Runs (awaited) when the step is taken, before anything is streamed.
    std::function<boost::asio::awaitable<void>()> before;
  };

  static Step reply(std::string text, std::string model = "scripted") {
    model_client::ChatResponse response;
    response.text = std::move(text);
    response.model = std::move(model);
    response.finish_reason = "stop";
    response.input_tokens = 100;
    response.output_tokens = 10;
    return Step{std::move(response), {}, {}};
  }
  static Step error(model_client::ModelError error) { return Step{std::move(error), {}, {}}; }
  static Step status(std::uint16_t code, std::string body = "busy") {
    return error(model_client::ModelError::Status{code, std::move(body)});
  }
  static Step transport(std::string text = "connection reset") {
    return error(model_client::ModelError::Transport{std::move(text)});
  }

  ScriptedModel& push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    return *this;
  }
  ScriptedModel& push_reply(std::string text) { return push(reply(std::move(text))); }

  std::vector<model_client::ChatRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  boost::asio::awaitable<model_client::ModelResult> complete(model_client::ChatRequest request) override {
    co_return co_await stream(std::move(request), {});
  }

  boost::asio::awaitable<model_client::ModelResult> stream(model_client::ChatRequest request,
                                                           platform::Sender<model_client::StreamPiece> pieces) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (steps_.empty()) throw std::logic_error("scripted model: no step left for this call");
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    if (step.before) co_await step.before();
    if (auto* response = std::get_if<model_client::ChatResponse>(&step.result)) {
      if (step.pieces.empty()) step.pieces.push_back(model_client::StreamPiece::answer(response->text));
      for (auto& piece : step.pieces) pieces.send(std::move(piece));
      co_return *response;
    }
    for (auto& piece : step.pieces) pieces.send(std::move(piece));
    co_return std::get<model_client::ModelError>(step.result);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<model_client::ChatRequest> requests_;
};

//! A tool whose result the test computes from the arguments; records each call's
//! arguments. Optional progress items are sent before the result.
class ScriptedTool final : public tool_host::Tool {
 public:
  using Handler = std::function<tool_host::ToolResult(const platform::Json&)>;

  ScriptedTool(std::string name, Handler handler, std::vector<tool_host::ToolProgress> progress = {})
      : name_(std::move(name)), handler_(std::move(handler)), progress_(std::move(progress)) {}

  //! A tool that answers "{name} ok" and succeeds.
  static std::shared_ptr<ScriptedTool> ok(std::string name) {
    auto text = name + " ok";
    return std::make_shared<ScriptedTool>(std::move(name),
                                          [text](const platform::Json&) { return tool_host::ToolOutput::of(text); });
  }

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "a test tool"; }

  boost::asio::awaitable<tool_host::ToolResult> call(platform::Json args) override {
    record(args);
    co_return handler_(args);
  }

  boost::asio::awaitable<tool_host::ToolResult> call_with_progress(platform::Json args,
                                                                   tool_host::ProgressSender progress) override {
    record(args);
    for (const auto& item : progress_) progress.send(item);
    co_return handler_(args);
  }

  std::vector<platform::Json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(const platform::Json& args) {
    std::lock_guard lock(mutex_);
    calls_.push_back(args);
  }

  std::string name_;
  Handler handler_;
  std::vector<tool_host::ToolProgress> progress_;
  mutable std::mutex mutex_;
  std::vector<platform::Json> calls_;
};

//! Every event published on a bus from its creation on (the bus holds 4096).
class EventLog {
 public:
  explicit EventLog(const event_bus::EventBus& bus) : receiver_(bus.subscribe()) {}

  //! Takes what has arrived since the last call and returns everything so far.
  const std::vector<event_bus::SessionEvent>& events() {
    while (auto got = receiver_.try_recv()) {
      if (got->status != event_bus::RecvStatus::value) {
        if (got->status == event_bus::RecvStatus::lagged) throw std::logic_error("event log lagged");
        break;
      }
      events_.push_back(std::move(*got->value));
    }
    return events_;
  }

  //! The types of every event so far, in order.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& event : events()) out.emplace_back(event.type());
    return out;
  }

  //! The payloads of one kind, in order.
  template <class Kind>
  std::vector<Kind> of() {
    std::vector<Kind> out;
    for (const auto& event : events()) {
      if (const auto* kind = std::get_if<Kind>(&event.kind)) out.push_back(*kind);
    }
    return out;
  }

 private:
  event_bus::EventReceiver receiver_;
  std::vector<event_bus::SessionEvent> events_;
};

}  // namespace morvaine::testing
