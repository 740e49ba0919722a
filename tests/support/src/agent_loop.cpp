#include "morvaine/testing/agent_loop.hpp"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvaine::testing {

// Lets other work queued on the same executor run before this coroutine continues, by posting its
// resumption to the back of the queue.
boost::asio::awaitable<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Polls ready every millisecond on a timer instead of blocking the thread, so handlers on the same
// executor keep running; false only when the limit passed with ready still false. With a limit of
// zero it still returns true when ready already holds.
boost::asio::awaitable<bool> wait_until(std::function<bool()> ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Token counts of 100 in and 10 out and a finish reason of stop are fixed values that tests can
// assert on.
ScriptedModel::Step ScriptedModel::reply(std::string text, std::string model) {
  model_client::ChatResponse response;
  response.text = std::move(text);
  response.model = std::move(model);
  response.finish_reason = "stop";
  response.input_tokens = 100;
  response.output_tokens = 10;
  return Step{std::move(response), {}, {}};
}

ScriptedModel::Step ScriptedModel::error(model_client::ModelError error) { return Step{std::move(error), {}, {}}; }

ScriptedModel::Step ScriptedModel::status(std::uint16_t code, std::string body) {
  return error(model_client::ModelError::Status{code, std::move(body)});
}

ScriptedModel::Step ScriptedModel::transport(std::string text) {
  return error(model_client::ModelError::Transport{std::move(text)});
}

ScriptedModel& ScriptedModel::push(Step step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
  return *this;
}

std::vector<model_client::ChatRequest> ScriptedModel::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedModel::calls() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

boost::asio::awaitable<model_client::ModelResult> ScriptedModel::complete(model_client::ChatRequest request) {
  co_return co_await stream(std::move(request), {});
}

boost::asio::awaitable<model_client::ModelResult> ScriptedModel::stream(
    model_client::ChatRequest request, platform::Sender<model_client::StreamPiece> pieces) {
  Step step;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The request is recorded before the check, so even a call that throws because the script ran
    // dry shows up in requests() and calls().
    if (steps_.empty()) throw std::logic_error("scripted model: no step left for this call");
    step = std::move(steps_.front());
    steps_.pop_front();
  }
  // The before hook runs outside the lock, after the request is recorded, so it may read
  // requests() or push further steps.
  if (step.before) co_await step.before();
  if (auto* response = std::get_if<model_client::ChatResponse>(&step.result)) {
    if (step.pieces.empty()) step.pieces.push_back(model_client::StreamPiece::answer(response->text));
    for (auto& piece : step.pieces) pieces.send(std::move(piece));
    co_return *response;
  }
  // An error step still sends any scripted pieces before returning its error.
  for (auto& piece : step.pieces) pieces.send(std::move(piece));
  co_return std::get<model_client::ModelError>(step.result);
}

// Maps tool names to traits: readers, searchers and the fetcher are plain inspectors, two names
// are language-server inspectors, writers, the terminal runner and the watcher get their own
// traits, and any other name gets unstated traits.
tool_host::ToolTraits stand_in_traits(std::string_view name) {
  using tool_host::ToolKind;
  using tool_host::ToolTraits;
  static constexpr std::string_view kInspectors[] = {"grep", "list_dir", "read_file", "web_fetch", "file_search"};
  for (std::string_view inspector : kInspectors) {
    if (name == inspector) return ToolTraits::inspector();
  }
  if (name == "get_errors" || name == "find_references") return ToolTraits::inspector(ToolKind::LanguageServer);
  if (name == "write_file" || name == "edit_file") return ToolTraits::file_writer();
  if (name == "run_terminal") return ToolTraits::command_runner();
  if (name == "check_terminal") return ToolTraits::command_watcher();
  return ToolTraits::unstated(name);
}

// traits_ is computed from name_, since the parameter name has already been moved from.
ScriptedTool::ScriptedTool(std::string name, Handler handler, std::vector<tool_host::ToolProgress> progress)
    : name_(std::move(name)),
      traits_(stand_in_traits(name_)),
      handler_(std::move(handler)),
      progress_(std::move(progress)) {}

// The handler captures its own copy of the text because name is moved into the tool; ok("grep")
// answers every call with "grep ok".
std::shared_ptr<ScriptedTool> ScriptedTool::ok(std::string name) {
  auto text = name + " ok";
  return std::make_shared<ScriptedTool>(std::move(name),
                                        [text](const platform::Json&) { return tool_host::ToolOutput::of(text); });
}

boost::asio::awaitable<tool_host::ToolResult> ScriptedTool::call(platform::Json args) {
  record(args);
  co_return handler_(args);
}

boost::asio::awaitable<tool_host::ToolResult> ScriptedTool::call_with_progress(platform::Json args,
                                                                               tool_host::ProgressSender progress) {
  record(args);
  // Every scripted progress item is sent after the arguments are recorded and before the handler
  // produces the result.
  for (const auto& item : progress_) progress.send(item);
  co_return handler_(args);
}

std::vector<platform::Json> ScriptedTool::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedTool::record(const platform::Json& args) {
  std::lock_guard lock(mutex_);
  calls_.push_back(args);
}

EventLog::EventLog(const event_bus::EventBus& bus) : receiver_(bus.subscribe()) {}

// Pulls everything the receiver holds without waiting; a lagged status means events were dropped
// and throws, while any other non-value status ends the drain. The returned reference is to the
// accumulated log, which later calls extend.
const std::vector<event_bus::SessionEvent>& EventLog::events() {
  while (auto got = receiver_.try_recv()) {
    if (got->status != event_bus::RecvStatus::value) {
      if (got->status == event_bus::RecvStatus::lagged) throw std::logic_error("event log lagged");
      break;
    }
    events_.push_back(std::move(*got->value));
  }
  return events_;
}

std::vector<std::string> EventLog::types() {
  std::vector<std::string> out;
  for (const auto& event : events()) out.emplace_back(event.type());
  return out;
}

}  // namespace morvaine::testing
