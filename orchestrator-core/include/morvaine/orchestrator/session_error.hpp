#pragma once
//! `SessionError`: why the session API refuses a request.

#include <cstdint>

namespace morvaine::orchestrator {

//! Why the session API refuses a request. The same refusal can answer differently per
//! route, so a missing session has one value per route that names it.
enum class SessionError : std::uint8_t {
  not_found,               //!< status and cancel: no session has the id
  prior_not_found,         //!< continue: no session has the id
  steer_target_not_found,  //!< steer: no session has the id
  no_agents,               //!< create: the plan names no agent
  unknown_root,            //!< a root that cannot be resolved (it does not exist)
  root_not_allowed,        //!< a root under no registered workspace root
  no_transcript,           //!< continue: the prior session has no transcript yet
  steer_length,            //!< steer: the trimmed message is empty or too long
  agent_finished,          //!< steer: the session's agent has ended
  no_steer_inbox,          //!< steer: the session runs several agents, or none
  no_pending_request,      //!< resolve: no request with that id waits for this session
};

}  // namespace morvaine::orchestrator
