#pragma once
//! The configuration of one agent run: who the agent is, what it must do, and the
//! settings the user chose for it (`AgentSettings`: the model, how it thinks and spends,
//! what it may do without asking). Built by the session run for each planned agent (a
//! follow-up is a one-agent session run too) and by the loop for each sub-agent; both
//! start from `AgentConfig::create` with the settings of their session or parent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/ids.hpp"

namespace morvaine::agent_runtime {

using model_client::ChatMessage;
using model_client::ImagePart;
using model_client::ModelClass;

inline constexpr std::uint64_t kDefaultMaxSteps = 150;
inline constexpr std::uint64_t kSubagentMaxSteps = 60;
inline constexpr double kDefaultSpendBudgetUsd = 5.0;

//! Steering messages the user sends while an agent works. The daemon's steer route
//! appends; the run takes everything out once per turn. Thread-safe; the lock is held
//! only to add or to take the contents out.
//!
//! The run's last look at its inbox closes it in the same step, so every message that
//! was accepted is read, and one that arrives after the last look is refused.
class SteerInbox {
 public:
  //! Appends `message`; false (and nothing queued) once the inbox is closed.
  bool push(std::string message);
  //! Every message in the order sent; the inbox is left empty.
  std::vector<std::string> take_all();
  //! As `take_all`; when nothing is queued, closes the inbox in the same step (the
  //! look of a run that is about to finish unless a message is waiting).
  std::vector<std::string> take_all_or_close();
  //! Closes the inbox and takes what is queued, in one step.
  std::vector<std::string> close_and_take_all();
  bool empty() const;
  //! No message is accepted from now on; what is queued stays for `take_all`.
  void close();
  bool is_closed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  bool closed_ = false;
};

//! What the user chose for a session's agents. One value: a session keeps it, hands it
//! whole to each of its agent runs, and a run hands it to its sub-agents.
struct AgentSettings {
  ModelClass model_class = model_client::kDefaultModelClass;
  std::optional<std::string> model_override;  //!< a model id by name; else `model_class`'s id
  std::optional<std::string> reasoning_effort;  //!< copied into every model request
  std::optional<std::uint32_t> context_window;  //!< tokens; drives compaction
  //! Spend after which the run pauses to ask; 0, negative or NaN means no limit.
  double spend_budget_usd = kDefaultSpendBudgetUsd;
  bool privacy_strict = false;  //!< copied into every model request
  bool require_approval = false;  //!< risky calls wait for the user's confirmation
  bool autopilot = false;         //!< the system prompt carries its autopilot paragraph

  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

//! One agent run's configuration; read-only while the run works.
struct AgentConfig {
  std::string name;  //!< display name: `agent_spawned`, the loop's `agent_completed`, the system prompt
  std::string role;
  std::string goal;  //!< the first user message of a fresh run, the request of a follow-up
  std::vector<ImagePart> images;  //!< sent with that first user message
  std::optional<std::string> mode;
  //! The prior conversation a follow-up run continues; absent (or empty) for a fresh run.
  std::optional<std::vector<ChatMessage>> transcript;
  platform::Uuid agent_id{};
  platform::Uuid session_id{};
  AgentSettings settings;
  std::shared_ptr<SteerInbox> steer_inbox;
  //! Turns a run may begin; the run ends with the step-budget error once they are used.
  std::uint64_t max_steps = kDefaultMaxSteps;
  std::uint8_t depth = 0;  //!< 0 for planned and follow-up agents, parent's + 1 for sub-agents

  //! The defaults every builder starts from: a fresh random agent id, `settings`, no
  //! images, no transcript, 150 steps, depth 0.
  static AgentConfig create(std::string name, std::string role, std::string goal, platform::Uuid session_id,
                            AgentSettings settings = {});

  //! Replaces the image list by `images` (the old list is discarded); nothing else changes.
  AgentConfig with_images(std::vector<ImagePart> images) &&;
  AgentConfig& with_images(std::vector<ImagePart> images) &;
};

}  // namespace morvaine::agent_runtime
