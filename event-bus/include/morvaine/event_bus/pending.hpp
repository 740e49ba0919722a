#pragma once
//! The registry of user requests that wait for the IDE's answer (questions,
//! confirmations, the spend question, MCP elicitations).
//!
//! Order of use by a requesting step: `register_request` a fresh id, publish the event
//! that carries it, then wait on the returned receiver. Registering first means an
//! answer that arrives as soon as the IDE sees the event always finds its entry.
//!
//! Thread-safe. The map's lock is held for one insert or one remove-and-send, never
//! while anybody waits for an answer.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/oneshot.hpp"

namespace morvaine::event_bus {

//! A shared handle: copies share one map from request id to the waiter's sending end.
class PendingRequests {
 public:
  PendingRequests();

  //! Registers `id` and returns the receiving end to wait on: it yields the answer, or
  //! nullopt (the closed notice) when the entry is replaced or removed. An entry already
  //! under `id` is replaced, and its waiter gets the closed notice at once. `owner` is
  //! the session the request belongs to, when it belongs to one; `resolve_for_session`
  //! then refuses answers posted for another session.
  platform::OneShotReceiver<platform::Json> register_request(std::string id,
                                                             std::optional<platform::Uuid> owner = std::nullopt) const;

  //! Takes the entry for `id` out and sends `answer` to its waiter. True when the waiter
  //! was still there; false when there was no entry or its waiter has gone (the answer
  //! is discarded). No entry for `id` remains either way.
  bool resolve(std::string_view id, platform::Json answer) const;

  //! `resolve` for an answer posted on behalf of `session`: an entry owned by another
  //! session is left pending and the call answers false, so one session's client cannot
  //! answer (or cancel) another session's question. Entries without an owner accept
  //! answers from any session.
  bool resolve_for_session(std::string_view id, const platform::Uuid& session, platform::Json answer) const;

  //! Drops the entry for `id`, for a waiter that stops waiting; its receiver (if still
  //! alive) gets the closed notice. True when there was an entry.
  bool remove(std::string_view id) const;

  //! Entries currently registered.
  std::size_t size() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace morvaine::event_bus
