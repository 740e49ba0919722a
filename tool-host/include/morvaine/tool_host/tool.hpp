#pragma once
//! The one interface behind which every agent tool lives, and what a call returns.
//!
//! A tool reports a failure in one of two ways: a `ToolError` when it did not get to do
//! its work (bad arguments, an I/O failure, a path outside the workspace, ...), or a
//! `ToolOutput` whose `ok` is false when it ran and its text explains what went wrong.
//! Both are results, never exceptions.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "morvaine/platform/channel.hpp"
#include "morvaine/platform/json.hpp"

namespace morvaine::tool_host {

using platform::Json;

//! The detail of the `InvalidArgs` refusal of a path holding a NUL byte.
inline constexpr std::string_view kNulInPath = "path contains a NUL byte";

//! One image of a tool's output.
struct ImageAttachment {
  std::string media_type;  //!< "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string data;        //!< standard Base64 of the file's bytes
};

//! The change a call made to a file.
struct FileDiff {
  std::string path;     //!< the file's path as the call named it
  std::string unified;  //!< a unified diff of the old and new content
};

//! The record of a call that ran.
struct ToolOutput {
  //! What the model reads as the result of the call.
  std::string text;
  //! Images shown to the model with the text.
  std::vector<ImageAttachment> images;
  //! Present only when the call wrote a file; set through `with_diff`.
  std::optional<FileDiff> diff;
  //! The call did what was asked. False when the text reports a failure or a refusal.
  bool ok = true;
  //! A command that the call started or waited for is still running.
  bool running = false;

  //! An output of text alone, with no images and no diff.
  static ToolOutput of(std::string text, bool ok = true) {
    ToolOutput out;
    out.text = std::move(text);
    out.ok = ok;
    return out;
  }

  //! The same output with its diff replaced by one of `path` and `unified`.
  ToolOutput with_diff(std::string_view path, std::string unified) && {
    diff = FileDiff{std::string(path), std::move(unified)};
    return std::move(*this);
  }
};

//! The error of a call that did not run to a result.
struct ToolError {
  enum class Kind : std::uint8_t {
    NotFound = 0,    //!< "tool not found: {}"
    InvalidArgs = 1, //!< "invalid arguments: {}"
    Io = 2,          //!< "io error: {}"
    Execution = 3,   //!< "execution error: {}"
    PathEscape = 4,  //!< "path escapes workspace root: {}"
  };

  Kind kind = Kind::Execution;
  std::string detail;

  static ToolError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static ToolError invalid_args(std::string detail) {
    return {Kind::InvalidArgs, std::move(detail)};
  }
  static ToolError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ToolError execution(std::string detail) { return {Kind::Execution, std::move(detail)}; }
  static ToolError path_escape(std::string detail) {
    return {Kind::PathEscape, std::move(detail)};
  }

  //! The display text: the kind's text with the detail in place of its placeholder.
  std::string to_string() const;

  friend bool operator==(const ToolError&, const ToolError&) = default;
};

std::ostream& operator<<(std::ostream& out, const ToolError& error);

//! Lets `ToolResult::value()` throw on an error.
[[noreturn]] void throw_exception_from_error(const ToolError& error,
                                             const boost::source_location& location);

//! A call's result: a `ToolOutput`, or a `ToolError`.
using ToolResult = boost::system::result<ToolOutput, ToolError>;

//! One item on a call's progress channel.
struct ToolProgress {
  //! A piece of a command's output, already decoded.
  struct Output {
    std::string chunk;
    std::string stream;  //!< "stdout" or "stderr"
  };
  //! A sign of life of a call that is still waiting.
  struct Tick {};

  std::variant<Output, Tick> item;

  static ToolProgress output(std::string chunk, std::string stream) {
    return {Output{std::move(chunk), std::move(stream)}};
  }
  static ToolProgress tick() { return {Tick{}}; }
};

//! The sending end of a call's progress channel (unbounded: sending never waits; a send
//! after the receiver has gone returns false and the item is dropped).
using ProgressSender = platform::Sender<ToolProgress>;

//! Where a tool comes from.
enum class ToolKind : std::uint8_t {
  Local = 0,           //!< built into the daemon
  Mcp = 1,             //!< a tool of an MCP server, named "server__tool"
  LanguageServer = 2,  //!< answered by the workspace's language servers
};

//! What the approval step holds against the session's policy before a call runs.
enum class ApprovalSubject : std::uint8_t {
  None = 0,     //!< the call runs without asking
  FilePath = 1, //!< the file it writes: asked at the lowest level only for a protected config file
  Command = 2,  //!< the shell command it runs: the deny list, then the allow list
  ToolName = 3, //!< the tool's own name: the allow list
};

//! What the agent loop needs to know of a tool to treat its calls rightly. Each tool
//! states its own through `Tool::traits`.
struct ToolTraits {
  ToolKind kind = ToolKind::Local;
  //! Only looks and answers text: calls may run together in a parallel batch, and a
  //! repeated call is an inspection loop rather than a retry.
  bool inspect_only = false;
  //! Writes a file named by its "path" argument; the loop shows an edit preview first.
  bool changes_files = false;
  //! Runs a shell command (its "command" argument); the loop streams its output to a
  //! terminal.
  bool runs_commands = false;
  //! Reports on commands already started (its "id" argument names the terminal): its
  //! output holds their finished notices itself, and waiting on it is not repetition.
  bool watches_commands = false;
  ApprovalSubject approval = ApprovalSubject::None;

  //! A call changes something outside the conversation: it needs the user's approval
  //! and goes before every other call of a reply.
  bool changes_something() const { return approval != ApprovalSubject::None; }

  static constexpr ToolTraits inspector(ToolKind kind = ToolKind::Local) {
    ToolTraits traits;
    traits.kind = kind;
    traits.inspect_only = true;
    return traits;
  }
  static constexpr ToolTraits file_writer() {
    ToolTraits traits;
    traits.changes_files = true;
    traits.approval = ApprovalSubject::FilePath;
    return traits;
  }
  static constexpr ToolTraits command_runner() {
    ToolTraits traits;
    traits.runs_commands = true;
    traits.approval = ApprovalSubject::Command;
    return traits;
  }
  static constexpr ToolTraits command_watcher() {
    ToolTraits traits;
    traits.watches_commands = true;
    return traits;
  }
  static constexpr ToolTraits mcp() {
    ToolTraits traits;
    traits.kind = ToolKind::Mcp;
    traits.approval = ApprovalSubject::ToolName;
    return traits;
  }

  //! The traits of a name no tool states them for (a call of a tool that is not
  //! registered, or a tool that states none): an MCP tool when `name` has the shape of a
  //! qualified MCP name (letters, digits, `-` and `_`, holding "__"), else a plain local
  //! tool, so that a call the model makes of an MCP tool that is gone is treated alike.
  static ToolTraits unstated(std::string_view name);

  friend bool operator==(const ToolTraits&, const ToolTraits&) = default;
};

//! An agent tool. Tool objects are shared (the registry, its copies and wrappers hold
//! the same object) and must accept concurrent calls: a tool keeps no per-call state in
//! itself; a call's state lives in the coroutine that `call` returns. The tool object
//! must outlive every call's awaitable (dispatch holds a reference for the whole call).
class Tool {
 public:
  virtual ~Tool() = default;

  //! The name the registry keys the tool by and the model writes. Constant.
  virtual std::string_view name() const = 0;
  //! One paragraph for the model's tool catalogue. Constant.
  virtual std::string_view description() const = 0;
  //! A display title; none unless a tool has one (only MCP tools do).
  virtual std::optional<std::string> title() const { return std::nullopt; }
  //! What the tool is and does, for the agent loop. Constant.
  virtual ToolTraits traits() const { return ToolTraits::unstated(name()); }

  //! Carries the call out. Nothing runs before the caller first awaits the result.
  virtual boost::asio::awaitable<ToolResult> call(Json args) = 0;

  //! The same, with a progress channel. The default awaits `call` while holding
  //! `progress`, sends nothing, and releases it when the call completes or is abandoned
  //! (so the channel closes for the receiver once this was the last sender).
  virtual boost::asio::awaitable<ToolResult> call_with_progress(Json args,
                                                                ProgressSender progress);

 protected:
  Tool() = default;
  Tool(const Tool&) = default;
  Tool& operator=(const Tool&) = default;
};

}  // namespace morvaine::tool_host
