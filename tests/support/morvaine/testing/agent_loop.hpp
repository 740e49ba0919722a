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
#include <cstdint>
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

#include <boost/asio/awaitable.hpp>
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
boost::asio::awaitable<void> yield_once();

//! Waits, one millisecond at a time, until `ready` holds or `limit` has passed; true
//! when it held. Only a bound against hanging: tests never assert on the time taken.
boost::asio::awaitable<bool> wait_until(std::function<bool()> ready,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20));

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

  static Step reply(std::string text, std::string model = "scripted");
  static Step error(model_client::ModelError error);
  static Step status(std::uint16_t code, std::string body = "busy");
  static Step transport(std::string text = "connection reset");

  ScriptedModel& push(Step step);
  ScriptedModel& push_reply(std::string text) { return push(reply(std::move(text))); }

  std::vector<model_client::ChatRequest> requests() const;
  std::size_t calls() const;

  boost::asio::awaitable<model_client::ModelResult> complete(model_client::ChatRequest request) override;
  boost::asio::awaitable<model_client::ModelResult> stream(model_client::ChatRequest request,
                                                           platform::Sender<model_client::StreamPiece> pieces) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<model_client::ChatRequest> requests_;
};

//! The traits a stand-in states for the tool it stands in for: those of the daemon's
//! own tool of that name; for any other name, those of a tool that states none.
tool_host::ToolTraits stand_in_traits(std::string_view name);

//! A tool whose result the test computes from the arguments; records each call's
//! arguments. Optional progress items are sent before the result. It states the traits
//! of the tool it stands in for (`stand_in_traits`) unless the test gives others.
class ScriptedTool final : public tool_host::Tool {
 public:
  using Handler = std::function<tool_host::ToolResult(const platform::Json&)>;

  ScriptedTool(std::string name, Handler handler, std::vector<tool_host::ToolProgress> progress = {});

  //! A tool that answers "{name} ok" and succeeds.
  static std::shared_ptr<ScriptedTool> ok(std::string name);

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "a test tool"; }
  tool_host::ToolTraits traits() const override { return traits_; }
  void set_traits(tool_host::ToolTraits traits) { traits_ = traits; }

  boost::asio::awaitable<tool_host::ToolResult> call(platform::Json args) override;
  boost::asio::awaitable<tool_host::ToolResult> call_with_progress(platform::Json args,
                                                                   tool_host::ProgressSender progress) override;

  std::vector<platform::Json> calls() const;

 private:
  void record(const platform::Json& args);

  std::string name_;
  tool_host::ToolTraits traits_;
  Handler handler_;
  std::vector<tool_host::ToolProgress> progress_;
  mutable std::mutex mutex_;
  std::vector<platform::Json> calls_;
};

//! Every event published on a bus from its creation on (the bus holds 4096).
class EventLog {
 public:
  explicit EventLog(const event_bus::EventBus& bus);

  //! Takes what has arrived since the last call and returns everything so far.
  const std::vector<event_bus::SessionEvent>& events();

  //! The types of every event so far, in order.
  std::vector<std::string> types();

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
