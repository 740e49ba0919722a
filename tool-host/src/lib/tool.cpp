/*
 * Supplies the shared parts of the tool interface. A ToolError renders as a prefix for its kind
 * followed by its detail, and the same text is used for streaming and for the exception raised
 * from an error. Traits for a tool that states none are guessed from its name. The default
 * progress-aware call runs the plain call while it holds the sender.
 */
#include "morvaine/tool_host/tool.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace morvaine::tool_host {

std::string ToolError::to_string() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::NotFound: prefix = "tool not found: "; break;
    case Kind::InvalidArgs: prefix = "invalid arguments: "; break;
    case Kind::Io: prefix = "io error: "; break;
    case Kind::Execution: prefix = "execution error: "; break;
    case Kind::PathEscape: prefix = "path escapes workspace root: "; break;
  }
  std::string text(prefix);
  text += detail;
  return text;
}

std::ostream& operator<<(std::ostream& out, const ToolError& error) {
  return out << error.to_string();
}

// Throws a std::runtime_error that carries the same text as to_string; the source location is
// ignored.
void throw_exception_from_error(const ToolError& error, const boost::source_location&) {
  throw std::runtime_error(error.to_string());
}

ToolTraits ToolTraits::unstated(std::string_view name) {
  // A name counts as MCP-shaped only if it contains "__" and every character is an ASCII letter,
  // digit, '-' or '_'; "srv__read" qualifies, while "srv__read.x" and "read_file" do not.
  const bool mcp_shaped =
      name.find("__") != std::string_view::npos && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  return mcp_shaped ? mcp() : ToolTraits{};
}

boost::asio::awaitable<ToolResult> Tool::call_with_progress(Json args, ProgressSender progress) {
  // The sender lives exactly as long as the call: when this frame ends (completed or
  // abandoned) it is released, and the receiver sees the channel close.
  ProgressSender held = std::move(progress);
  ToolResult result = co_await call(std::move(args));
  { ProgressSender released = std::move(held); }
  co_return result;
}

}  // namespace morvaine::tool_host
