// The records of a run: configuration defaults, the services, the steering inbox, the
// results and the planned agent's outcome.
#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include <boost/throw_exception.hpp>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/agent_runtime/config.hpp"
#include "morvaine/agent_runtime/run.hpp"

namespace morvaine::agent_runtime {

// Returns false once the inbox is closed, and the message is then dropped; otherwise it is queued
// behind earlier ones.
bool SteerInbox::push(std::string message) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  messages_.push_back(std::move(message));
  return true;
}

void SteerInbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool SteerInbox::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The swap runs under the lock, so the caller gets every queued message and the inbox is left
// empty. A push from another thread lands wholly before or wholly after it.
std::vector<std::string> SteerInbox::take_all() {
  std::vector<std::string> taken;
  std::lock_guard lock(mutex_);
  taken.swap(messages_);
  return taken;
}

// The emptiness check and the close happen under one lock, so no push can slip in between them. If
// anything was queued, the inbox stays open and the messages are returned. If nothing was, it
// closes and every later push returns false.
std::vector<std::string> SteerInbox::take_all_or_close() {
  std::vector<std::string> taken;
  std::lock_guard lock(mutex_);
  taken.swap(messages_);
  if (taken.empty()) closed_ = true;
  return taken;
}

// Closes and drains under one lock: any message pushed before this call is returned, and any push
// after it is refused.
std::vector<std::string> SteerInbox::close_and_take_all() {
  std::vector<std::string> taken;
  std::lock_guard lock(mutex_);
  closed_ = true;
  taken.swap(messages_);
  return taken;
}

bool SteerInbox::empty() const {
  std::lock_guard lock(mutex_);
  return messages_.empty();
}

// Each call draws a fresh v4 agent_id, so two configs built from the same arguments still differ
// by id; the session id is taken as given.
AgentConfig AgentConfig::create(std::string name, std::string role, std::string goal, platform::Uuid session_id,
                                AgentSettings settings) {
  AgentConfig config;
  config.name = std::move(name);
  config.role = std::move(role);
  config.goal = std::move(goal);
  config.agent_id = platform::new_uuid_v4();
  config.session_id = session_id;
  config.settings = std::move(settings);
  return config;
}

// The rvalue overload returns the moved-out config, so it can be chained on a temporary. The
// lvalue overload below changes the config in place.
AgentConfig AgentConfig::with_images(std::vector<ImagePart> new_images) && {
  images = std::move(new_images);
  return std::move(*this);
}

AgentConfig& AgentConfig::with_images(std::vector<ImagePart> new_images) & {
  images = std::move(new_images);
  return *this;
}

// Each factory sets only the fields its kind uses; the others keep their defaults, for example
// steps stays default for Model and Cancelled.
AgentError AgentError::model(std::string text, std::vector<ChatMessage> transcript) {
  AgentError error;
  error.kind = Kind::Model;
  error.text = std::move(text);
  error.transcript = std::move(transcript);
  return error;
}

AgentError AgentError::step_budget(std::uint32_t steps, std::vector<ChatMessage> transcript) {
  AgentError error;
  error.kind = Kind::StepBudget;
  error.steps = steps;
  error.transcript = std::move(transcript);
  return error;
}

AgentError AgentError::cancelled(std::vector<ChatMessage> transcript) {
  AgentError error;
  error.kind = Kind::Cancelled;
  error.transcript = std::move(transcript);
  return error;
}

// The return after the switch covers a kind value outside the enumerators, which is reported like
// a model error.
std::string AgentError::to_string() const {
  switch (kind) {
    case Kind::Model: return "model error: " + text;
    case Kind::StepBudget: return "step budget (" + std::to_string(steps) + ") exhausted before completion";
    case Kind::Cancelled: return std::string(kCancelledWhileRunning);
  }
  return "model error: " + text;
}

std::ostream& operator<<(std::ostream& out, const AgentError& error) { return out << error.to_string(); }

// Lets an AgentError be thrown as a std::runtime_error carrying the to_string text and the
// caller's source location.
void throw_exception_from_error(const AgentError& error, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.to_string()), location);
}

// Builds an outcome marked cancelled whose summary is the fixed cancelled-before-start text.
AgentOutcome AgentOutcome::cancelled_before_start(std::string key) {
  AgentOutcome outcome;
  outcome.key = std::move(key);
  outcome.summary = std::string(kCancelledBeforeStart);
  outcome.cancelled = true;
  return outcome;
}

AgentServices::AgentServices(std::shared_ptr<model_client::ModelClient> model, event_bus::EventBus bus,
                             event_bus::PendingRequests pending, CancelFlag cancel, LoopTiming timing)
    : model(std::move(model)),
      bus(std::move(bus)),
      pending(std::move(pending)),
      cancel(std::move(cancel)),
      timing(std::move(timing)) {}

}  // namespace morvaine::agent_runtime
