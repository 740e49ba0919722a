#pragma once
//! `Sessions`: the lifecycle of the daemon's agent sessions. It owns the session map and
//! files (`SessionStore`), each session's event log and the run tasks, and offers what
//! the session API asks for: create, continue, steer, cancel, status and resolve. Every
//! refusal is a `SessionError`; the daemon's routes turn it into a status and a text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "morvaine/event_bus/bus.hpp"
#include "morvaine/event_bus/pending.hpp"
#include "morvaine/model_client/model_client.hpp"
#include "morvaine/orchestrator/event_log.hpp"
#include "morvaine/orchestrator/orchestrator.hpp"
#include "morvaine/orchestrator/session_error.hpp"
#include "morvaine/orchestrator/session_requests.hpp"
#include "morvaine/orchestrator/session_store.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/workspace_path.hpp"

namespace spdlog {
class logger;
}

namespace morvaine::orchestrator {

//! Appended to the goal (and the first agent's goal) of a session that names extra
//! roots, followed by the folders it covers.
inline constexpr std::string_view kExtraRootsSentence =
    "\n\nThis session also covers these folders; use absolute paths for them: ";
//! The longest steering message, in characters once trimmed.
inline constexpr std::size_t kMaxSteerChars = 20000;

//! Why a session cannot be created: a refusal of the session API, or a plan that cannot
//! be scheduled.
using CreateRefusal = std::variant<SessionError, SessionRunError>;

//! The log of the daemon's sessions (target "morvaine_orchestratord::state").
spdlog::logger& session_log();

//! What sessions need from the daemon around them: its workspace roots and the tools a
//! session gets. Called from the tasks of session requests, on any thread.
class SessionWorkspace {
 public:
  virtual ~SessionWorkspace() = default;
  //! The workspace root a request names: absent or empty names the default root;
  //! otherwise an existing folder under a registered root (`unknown_root`,
  //! `root_not_allowed`).
  virtual boost::system::result<std::filesystem::path, SessionError> resolve_root(
      std::optional<std::string_view> requested) const = 0;
  //! Where a new session's agents get their tools: the registry of `workspace` (the
  //! session's root and extra roots) bound to `policy`. Does not fail.
  virtual std::shared_ptr<ToolSource> tool_source(platform::Workspace workspace,
                                                  std::shared_ptr<const tool_host::SessionPolicy> policy) = 0;
};

//! The id of the session started most recently, none before the first. The daemon asks
//! the user for the MCP servers' questions in that session. Thread-safe; the lock is
//! held only to copy the id.
class LastSession {
 public:
  void set(const platform::Uuid& id) {
    std::lock_guard lock(mutex_);
    id_ = id;
  }
  std::optional<platform::Uuid> get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::Uuid> id_;
};

//! What the status route shows of a session.
struct SessionStatus {
  std::string goal;
  //! Empty while the session runs; then its report.
  std::shared_ptr<const SessionRunResult> outcomes;
};

class Sessions {
 public:
  struct Parts {
    std::shared_ptr<model_client::ModelClient> model;
    event_bus::EventBus bus;
    //! The daemon's one registry of requests waiting for the IDE.
    event_bus::PendingRequests pending;
    //! Outlives the sessions.
    SessionWorkspace& workspace;
    //! The sessions restored from their files.
    SessionStore::Entries restored;
    //! Where session runs start their agents; empty: on the executor of the run itself.
    std::function<boost::asio::any_io_executor()> agent_executor;
    //! Where the session files are written and read back. Outlives the sessions.
    platform::BlockingPool& blocking;
  };

  explicit Sessions(Parts parts);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  //! Resolves the root and any extra roots (registering them and naming them in the
  //! goals), builds the policy, plan and settings, stores the entry and starts the run
  //! in the background; returns the new session's id without waiting for the run.
  //! Refusals: `unknown_root`, `root_not_allowed`, `no_agents`, and a plan that cannot
  //! be scheduled (`check_plan`), before anything is stored.
  boost::asio::awaitable<boost::system::result<platform::Uuid, CreateRefusal>> create(CreateSessionBody body);

  //! Starts a new one-agent session that continues the prior session's transcript with
  //! `body.message`, inheriting its agent, root, policy and settings unless the body
  //! overrides them. Refusals: `prior_not_found`, `no_transcript`.
  boost::asio::awaitable<boost::system::result<platform::Uuid, SessionError>> continue_session(
      platform::Uuid prior_id, ContinueSessionBody body);

  //! Queues the trimmed message for the session's one agent loop. Refusals, in this
  //! order: `steer_length` (before any lookup), `steer_target_not_found`,
  //! `agent_finished`, `no_steer_inbox`, and `agent_finished` again when the loop has
  //! closed its inbox.
  boost::system::result<void, SessionError> steer(const platform::Uuid& id, std::string_view message);

  //! Raises the session's cancel flag, whatever state it is in. Refusal: `not_found`.
  boost::system::result<void, SessionError> cancel(const platform::Uuid& id);

  //! Raises the cancel flag of every session still running (the daemon's shutdown);
  //! each run then saves its session as it ends.
  void cancel_running();

  //! Refusal: `not_found`.
  boost::system::result<SessionStatus, SessionError> status(const platform::Uuid& id) const;

  //! Hands `value` to the waiter of `request_id` when that request is pending and does
  //! not belong to another session (a request of no session is answered through any
  //! id). Refusal: `no_pending_request`.
  boost::system::result<void, SessionError> resolve(const platform::Uuid& id, std::string_view request_id,
                                                    platform::Json value) const;

  //! Starts the replay log of a new session: the bus records every event of
  //! `session_id` published from now on into the returned log, up to and including
  //! `session_completed`. Called once per new session, before its run starts; the
  //! session becomes the last one started. Never waits, never fails.
  std::shared_ptr<SessionEventLog> start_event_log(const platform::Uuid& session_id) const;

  //! The slot of the session started last, shared with whoever reads it later.
  const std::shared_ptr<LastSession>& last_session() const { return last_session_; }

  SessionStore& store() { return store_; }

  //! The run tasks of the sessions: a run stores its report in the entry and writes the
  //! session's file before it ends.
  platform::TaskGroup& runs() { return runs_; }

 private:
  //! Stores the entry of a new session and starts its run; returns its id.
  boost::asio::awaitable<platform::Uuid> launch(SessionSetup setup, std::vector<AgentPlan> agents,
                                                std::vector<model_client::ChatMessage> transcript,
                                                std::size_t max_concurrency, bool follow_up);
  //! The run task: runs the plan, stores the chosen transcript and the report (an empty
  //! one when the run ended without a report, which it then closes itself with
  //! `session_completed` {merged 0, rejected 1}), then writes the session's file.
  boost::asio::awaitable<void> run_session(Orchestrator orchestrator, SessionPlan plan, Transcript transcript);

  std::shared_ptr<model_client::ModelClient> model_;
  event_bus::EventBus bus_;
  event_bus::PendingRequests pending_;
  SessionWorkspace& workspace_;
  std::function<boost::asio::any_io_executor()> agent_executor_;
  SessionStore store_;
  //! The roots of the sessions created here, shared between them.
  SharedRoots roots_;
  std::shared_ptr<LastSession> last_session_ = std::make_shared<LastSession>();
  platform::TaskGroup runs_;  // last: its tasks use every member above
};

}  // namespace morvaine::orchestrator
