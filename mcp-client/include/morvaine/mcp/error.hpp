#pragma once
//! `McpError`: the one error of every MCP operation, from spawning a server to signing
//! in. Callers act on its kind and show its display text; nothing else is a text form.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace morvaine::mcp {

//! What a sign-in needs when no OAuth client can be had automatically: the user must
//! create a client at the authorization server.
struct ManualClientRequired {
  std::string authorization_server;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string detail;

  friend bool operator==(const ManualClientRequired&, const ManualClientRequired&) = default;
};

class McpError {
 public:
  enum class Kind : std::uint8_t {
    Spawn,                 //!< "spawn failed: {}"
    Io,                    //!< "io error: {}"
    Transport,             //!< "transport error: {}"
    Protocol,              //!< "protocol error: {}"
    Timeout,               //!< "timed out: {}"
    AuthRequired,          //!< "authentication required: {}"
    Server,                //!< "server error {code}: {message}"
    InvalidConfig,         //!< "invalid config: {}"
    ManualClientRequired,  //!< "this server does not register clients automatically, …"
  };

  //! An empty io error. Exists because `boost::system::result::error()` needs an error
  //! type that can be default-constructed; operations never return it.
  McpError() : McpError(Kind::Io, {}) {}

  static McpError spawn(std::string text) { return {Kind::Spawn, std::move(text)}; }
  static McpError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static McpError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static McpError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static McpError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static McpError auth_required(std::string text) { return {Kind::AuthRequired, std::move(text)}; }
  static McpError server(std::int64_t code, std::string message) {
    McpError e{Kind::Server, std::move(message)};
    e.code_ = code;
    return e;
  }
  static McpError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text)}; }
  static McpError manual_client_required(mcp::ManualClientRequired needed) {
    McpError e{Kind::ManualClientRequired, {}};
    e.manual_ = std::move(needed);
    return e;
  }

  Kind kind() const { return kind_; }
  //! The text payload exactly as carried; for `Server` the server's message. Empty for
  //! `ManualClientRequired` (its record is `manual()`).
  const std::string& text() const { return text_; }
  //! The JSON-RPC error code of a `Server` error; 0 otherwise.
  std::int64_t code() const { return code_; }
  //! The record of a `ManualClientRequired` error.
  const mcp::ManualClientRequired& manual() const { return manual_; }

  //! The display text: the kind's text with the payload in place of its placeholders.
  std::string to_string() const;

  friend bool operator==(const McpError&, const McpError&) = default;

 private:
  McpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::int64_t code_ = 0;
  mcp::ManualClientRequired manual_;
};

std::ostream& operator<<(std::ostream& out, const McpError& error);

//! Lets `McpResult::value()` throw on an error.
[[noreturn]] void throw_exception_from_error(const McpError& error, const boost::source_location& location);

template <typename T>
using McpResult = boost::system::result<T, McpError>;

}  // namespace morvaine::mcp
