#pragma once
//! The sessions the daemon knows: one `SessionEntry` per session id, in memory, and one
//! JSON file per session in the state directory's `sessions` folder, written when a
//! session's run ends and read back at start-up so that a session can be continued
//! after a restart.
//!
//! Once a session's file holds its transcript, the transcript is put away (see
//! `AsyncGuarded`): a finished session keeps only its summary in memory, and the
//! transcript is read back from the file when the session is continued.

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/agent_runtime/cancel.hpp"
#include "morvaine/agent_runtime/config.hpp"
#include "morvaine/model_client/chat.hpp"
#include "morvaine/orchestrator/async_guarded.hpp"
#include "morvaine/orchestrator/event_log.hpp"
#include "morvaine/orchestrator/orchestrator.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/tool_host/hooks.hpp"
#include "morvaine/tool_host/policy.hpp"

namespace morvaine::platform {
class BlockingPool;
}

namespace morvaine::orchestrator {

//! A session's conversation, kept for a later follow-up; shared with its run task.
using Transcript = std::shared_ptr<AsyncGuarded<std::vector<model_client::ChatMessage>>>;

//! What a session is: its goal, the agent that works it (the first planned agent), its
//! workspace root, its policy and the settings the user chose. Saved in the session's
//! file; a follow-up starts from a copy.
struct SessionSetup {
  //! The goal (with the extra-folders sentence when the session names extra roots), or
  //! a follow-up's new instruction.
  std::string goal;
  std::string agent_name;
  std::string agent_role;
  std::optional<std::string> agent_mode;
  //! Canonical for a created session; as stored in the file for a restored one. Shared
  //! with the policy's hook set and with the other sessions of the same root.
  tool_host::SharedPath root;
  //! The folders the session was created to cover besides its root; only its own tools
  //! reach them. Kept for a follow-up; not saved in the file.
  std::vector<std::filesystem::path> extra_roots;
  //! The very policy the session's tool registry holds.
  std::shared_ptr<tool_host::SessionPolicy> policy;
  //! The approval flags follow the policy's level (`apply_autonomy_level`).
  agent_runtime::AgentSettings settings;
};

//! Sets the approval flags of `settings` as `level` asks: approvals at
//! "default-approvals", the autopilot paragraph at "full-auto".
void apply_autonomy_level(agent_runtime::AgentSettings& settings, tool_host::AutonomyLevel level);

//! What the daemon keeps in memory about one session (the id is the store's key). An
//! entry is running while `outcomes` is empty and finished once it holds a report.
struct SessionEntry : SessionSetup {
  //! Empty at creation (a follow-up's starts as a copy of the prior one); filled by the
  //! run task.
  Transcript transcript = std::make_shared<Transcript::element_type>();
  //! The run's report once it has ended. A run that ended without a report (it
  //! crashed), a follow-up and a restored session hold a report with no outcomes.
  std::shared_ptr<const SessionRunResult> outcomes;
  //! The flag the session's run and agents watch (a restored session's is read by none).
  agent_runtime::CancelFlag cancel;
  std::shared_ptr<SessionEventLog> event_log = std::make_shared<SessionEventLog>();
  //! Present for a session with exactly one agent loop (created with one planned agent,
  //! or a follow-up): the inbox that loop reads, which it closes when it ends.
  std::shared_ptr<agent_runtime::SteerInbox> steer_inbox;

  bool is_running() const { return outcomes == nullptr; }
};

//! The session map. Entries are inserted once and never removed while the daemon runs.
//! Thread-safe: one blocking lock, held only for a lookup, an insert or a short visit,
//! never across a wait.
class SessionStore {
 public:
  using Entries = std::map<platform::Uuid, SessionEntry>;

  //! File work runs on `blocking` (it outlives the store).
  SessionStore(Entries entries, platform::BlockingPool& blocking) : entries_(std::move(entries)), blocking_(blocking) {}
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  void insert(const platform::Uuid& id, SessionEntry entry);
  //! A copy of the entry (its shared parts shared).
  std::optional<SessionEntry> find(const platform::Uuid& id) const;
  //! Calls `visit` with the entry of `id` (null when there is none) under the lock and
  //! returns what it returns. `visit` must not wait and must not call the store.
  template <typename Visit>
  std::invoke_result_t<Visit&, SessionEntry*> visit(const platform::Uuid& id, Visit visit) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    return visit(found == entries_.end() ? nullptr : &found->second);
  }
  //! Calls `visit` with every entry under the lock; `visit` must not wait and must not
  //! call the store.
  template <typename Visit>
  void visit_all(Visit visit) {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) visit(entry);
  }
  //! Marks the session finished with `report`; nothing when the id is unknown.
  void finish(const platform::Uuid& id, std::shared_ptr<const SessionRunResult> report);
  //! Writes the file of session `id` (`save_session`) from its entry and transcript as
  //! they are now, and then puts the transcript away: the next lock reads it back from
  //! the file. Nothing for an unknown id. The write runs on the blocking pool; the
  //! caller waits for it, so saves of one session (made by its one run) never overtake
  //! each other. The transcript must not change after this is called.
  boost::asio::awaitable<void> persist(platform::Uuid id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;
  platform::BlockingPool& blocking_;
  //! The folder of the last file saved, shared by the transcripts put away in it.
  mutable std::shared_ptr<const std::filesystem::path> folder_;
};

//! Workspace roots handed out shared (see `tool_host::SharedPath`): a root equal, byte
//! for byte, to one of the last few handed out is that one again, so the sessions of one
//! root hold it once. Thread-safe; the lock is held for a short search only.
class SharedRoots {
 public:
  tool_host::SharedPath share(std::filesystem::path root);

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::array<tool_host::SharedPath, kKept> recent_;
  std::size_t next_ = 0;
};

//! `$MORVAINE_STATE_DIR/sessions`, else `$HOME/.morvaine/sessions`, else
//! `./.morvaine/sessions`. Read anew on every call; never fails.
std::filesystem::path sessions_dir();

//! Writes the file of session `id` when `transcript` is not empty: to a temporary file
//! in `sessions_dir()` (the folder made owner-only when missing), owner read and write
//! only, flushed, then renamed into place. Blocking; every failure is logged and
//! swallowed. Returns the file written, or nothing.
std::optional<std::filesystem::path> save_session(const platform::Uuid& id, const SessionSetup& setup,
                                                  const std::vector<model_client::ChatMessage>& transcript);

//! Every readable session file of `sessions_dir()` as a finished entry with no steer
//! inbox and an empty log; files that cannot be read are skipped silently. Each
//! transcript is put away: it is read from its file again (on `blocking`) when the
//! session is continued. Blocking; with many files the pool's threads help.
SessionStore::Entries restore_sessions(platform::BlockingPool& blocking);

}  // namespace morvaine::orchestrator
