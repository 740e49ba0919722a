#pragma once
//! The hook runner: carries out the hooks of one event for one action and turns their
//! answers into one verdict.
//!
//! Each hook runs as "/bin/sh -c {command}" in the hook set's root, with the caller's
//! JSON input on its standard input. It blocks by exiting with status 2 (its standard
//! error is the reason) or by printing a `HookOutput` object that denies. A hook that
//! cannot start, breaks or runs out of time fails; only a fail-closed hook turns that
//! into a block. Nothing is ever reported as an error.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvaine/tool_host/hooks.hpp"

namespace morvaine::tool_host {

//! The verdict of one event.
struct HookVerdict {
  //! True when the action may go ahead.
  bool allowed = true;
  //! Present exactly when `allowed` is false, and then never empty.
  std::optional<std::string> reason;

  friend bool operator==(const HookVerdict&, const HookVerdict&) = default;
};

//! The result of one hook run.
struct HookCommandOutcome {
  enum class Kind {
    Allow,   //!< the hook lets the action pass
    Block,   //!< the hook blocks it, with `reason`
    Failed,  //!< the hook did not run to an answer
  };
  Kind kind = Kind::Allow;
  std::string reason;  //!< only for `Block`

  static HookCommandOutcome allow() { return {Kind::Allow, {}}; }
  static HookCommandOutcome block(std::string reason) { return {Kind::Block, std::move(reason)}; }
  static HookCommandOutcome failed() { return {Kind::Failed, {}}; }

  friend bool operator==(const HookCommandOutcome&, const HookCommandOutcome&) = default;
};

//! A hook's answer on its standard output. Every key is optional; null means absent.
struct HookOutput {
  std::optional<std::string> permission;      //!< "deny" blocks
  std::optional<bool> continue_;              //!< the `continue` key: false blocks
  std::optional<std::string> decision;        //!< "deny" or "block" blocks
  std::optional<std::string> reason;          //!< first choice for the block reason
  std::optional<std::string> user_message;    //!< the `userMessage` key: second choice
  std::optional<std::string> system_message;  //!< the `systemMessage` key: third choice
};

//! Reads a hook's answer: exactly one JSON object with only white space around it, each
//! known key of its type or null, no key given twice. None when unreadable.
std::optional<HookOutput> parse_hook_output(std::string_view text);

//! The text trimmed of white space; none when absent or nothing is left.
std::optional<std::string> hook_block_reason(std::optional<std::string_view> text);
//! The text, or "blocked by hook" when absent.
std::string default_block_reason(std::optional<std::string> text);

//! Default time limit of one hook run.
inline constexpr std::chrono::milliseconds kDefaultHookTimeout{30000};
//! Output kept of each of a hook's streams; the rest is read and dropped.
inline constexpr std::size_t kHookOutputCap = 8 * 1024 * 1024;

//! Runs the hooks of `event` in order, one after the other, skipping hooks without a
//! command, prompt hooks and hooks whose matcher does not occur in `target`. The first
//! block ends the run; a failing fail-closed hook blocks with
//! "hook failed (failClosed): {event}". `hooks`, `event`, `target` and `input` must
//! stay alive until the verdict is in (await it directly). On cancellation the running
//! hook's process group is killed.
boost::asio::awaitable<HookVerdict> run_hooks(const HookSet& hooks, std::string_view event,
                                              std::string_view target, std::string_view input);

//! Runs one hook command: "/bin/sh -c {command}" in `root`, `input` written to its
//! standard input while its standard output and error are read, all within `limit`; on
//! reaching the limit the process group is killed and the outcome is `Failed`.
boost::asio::awaitable<HookCommandOutcome> run_hook_command(std::string command,
                                                            std::filesystem::path root,
                                                            std::string input,
                                                            std::chrono::milliseconds limit);

}  // namespace morvaine::tool_host
