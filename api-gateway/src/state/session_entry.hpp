#pragma once
//! `SessionEntry`: what the daemon keeps in memory about one session, the value of the
//! `sessions` map of the application state (keyed by the session id, which the entry
//! does not hold itself). Inserted once, never removed while the daemon runs.
//!
//! An entry is running while `outcomes` is empty and finished once it holds the run's
//! report.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvaine/agent_runtime/cancel.hpp"
#include "morvaine/model_client/chat.hpp"
#include "state/async_guarded.hpp"
#include "state/session_records.hpp"

namespace morvaine::agent_runtime {
class SteerInbox;
}

namespace morvaine::orchestrator {
struct SessionRunResult;
}

namespace morvaine::tool_host {
struct SessionPolicy;
}

namespace morvaine::api_gateway {

//! A session's conversation, kept for a later follow-up; shared with its run task.
using Transcript = std::shared_ptr<AsyncGuarded<std::vector<model_client::ChatMessage>>>;

struct SessionEntry {
  //! The goal (with the extra-folders sentence when the session names extra roots), or
  //! a follow-up's new instruction.
  std::string goal;
  //! Name, role and mode of the first planned agent.
  std::string agent_name;
  std::string agent_role;
  std::optional<std::string> agent_mode;
  //! The session's workspace root (canonical for a created session; as stored in the
  //! file for a restored one).
  std::filesystem::path root;
  //! The folders the session was created to cover besides its root (kept for a
  //! follow-up; not persisted).
  std::vector<std::filesystem::path> extra_roots;
  //! The very policy the session's tool registry holds.
  std::shared_ptr<tool_host::SessionPolicy> policy;
  bool privacy_strict = false;
  model_client::ModelClass model_class{};
  std::optional<std::string> model_override;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_size;
  //! Empty at creation; filled by the run task.
  Transcript transcript;
  //! Empty while the run has not ended; then its report. A run that ended without a
  //! report (it crashed), and a restored session, hold a report with no outcomes, so
  //! that they read as finished rather than running for ever.
  std::shared_ptr<const orchestrator::SessionRunResult> outcomes;
  //! The cancel flag the session's run watches, the very flag its orchestrator and
  //! agents hold (a follow-up or restored session has one that no run reads).
  agent_runtime::CancelFlag cancel;
  SessionEventLog event_log;
  //! Present for a session with exactly one agent loop (created with one planned agent,
  //! or a follow-up): the inbox that loop reads, which it closes when it ends.
  std::shared_ptr<agent_runtime::SteerInbox> steer_inbox;

  bool is_running() const { return outcomes == nullptr; }
};

}  // namespace morvaine::api_gateway
