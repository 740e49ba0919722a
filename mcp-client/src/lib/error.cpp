/*
 * Renders McpError as text with a prefix chosen by its kind: server errors also show their numeric
 * code, and the manual-client kind shows the authorization server. The same text is used for
 * stream output and for the exception thrown when a failed boost::system result is unwrapped.
 */
#include "morvaine/mcp/error.hpp"

#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

namespace morvaine::mcp {

std::string McpError::to_string() const {
  switch (kind_) {
    case Kind::Spawn: return "spawn failed: " + text_;
    case Kind::Io: return "io error: " + text_;
    case Kind::Transport: return "transport error: " + text_;
    case Kind::Protocol: return "protocol error: " + text_;
    case Kind::Timeout: return "timed out: " + text_;
    case Kind::AuthRequired: return "authentication required: " + text_;
    case Kind::Server: return fmt::format("server error {}: {}", code_, text_);
    case Kind::InvalidConfig: return "invalid config: " + text_;
    case Kind::ManualClientRequired:
      return fmt::format(
          "this server does not register clients automatically, so it needs a client id created at {}: {}",
          manual_.authorization_server, manual_.detail);
  }
  // Reached only for a kind value outside the listed enumerators, giving an empty string.
  return {};
}

std::ostream& operator<<(std::ostream& out, const McpError& error) { return out << error.to_string(); }

// boost::system::result calls this hook when value() is used on an error, so unwrapping a failed
// McpResult throws a std::runtime_error carrying to_string(); the source location is ignored.
void throw_exception_from_error(const McpError& error, const boost::source_location&) {
  throw std::runtime_error(error.to_string());
}

}  // namespace morvaine::mcp
