#pragma once
//! The JSON-RPC 2.0 envelopes of MCP: the requests and notifications the client writes,
//! and `Incoming`, into which every message from a server is read.
//!
//! The records know nothing of transports: a transport adds the framing (a line break
//! on stdio, an HTTP body) and decides what a read error means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::mcp {

using platform::Json;

//! One request of the client. Written member by member: "jsonrpc", "id", "method",
//! then "params" only when present.
struct RpcRequest {
  static constexpr std::string_view jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::string method;
  std::optional<Json> params;
};

//! One notification of the client: as a request without "id".
struct RpcNotification {
  static constexpr std::string_view jsonrpc = "2.0";
  std::string method;
  std::optional<Json> params;
};

//! The "error" member of a message.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

//! One message from a server: a reply, a request of the server or a notification.
//! Every member is optional; JSON null reads as absent; "jsonrpc" and unknown members
//! are skipped unexamined. `id` is kept exactly as sent (number, string or anything).
struct Incoming {
  std::optional<Json> id;
  std::optional<std::string> method;
  std::optional<Json> params;
  std::optional<Json> result;
  std::optional<RpcError> error;
};

void read_from_json(platform::JsonValueReader& r, RpcError& out);
void read_from_json(platform::JsonValueReader& r, Incoming& out);

//! The compact JSON text of a request or notification, without a line break.
std::string write_rpc_request(const RpcRequest& message);
std::string write_rpc_notification(const RpcNotification& message);

//! Reads one message from one complete JSON text (a line, a body, an event's data).
//! Only white space may surround the value.
platform::JsonResult<Incoming> read_incoming(std::string_view text);

}  // namespace morvaine::mcp
