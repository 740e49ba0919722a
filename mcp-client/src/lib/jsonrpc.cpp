/*
 * Reads and writes JSON-RPC envelopes. Every incoming message, whether a response, a request or a
 * notification, is read into one Incoming record whose members are all optional. Outgoing requests
 * and notifications are written field by field into a string.
 */
#include "morvaine/mcp/jsonrpc.hpp"

namespace morvaine::mcp {

using platform::json_member;
using platform::json_record;
using platform::JsonFieldRule;

namespace {

constexpr auto kRpcError = json_record<RpcError>("RpcError", {
    json_member<&RpcError::code>("code"),
    json_member<&RpcError::message>("message"),
    json_member<&RpcError::data>("data", JsonFieldRule::Optional),
});

// With every member optional, a message lacking any of them still reads; which members are present
// is left for the caller to judge.
constexpr auto kIncoming = json_record<Incoming>("Incoming", {
    json_member<&Incoming::id>("id", JsonFieldRule::Optional),
    json_member<&Incoming::method>("method", JsonFieldRule::Optional),
    json_member<&Incoming::params>("params", JsonFieldRule::Optional),
    json_member<&Incoming::result>("result", JsonFieldRule::Optional),
    json_member<&Incoming::error>("error", JsonFieldRule::Optional),
});

// Room for a typical small request in one allocation.
constexpr std::size_t kEnvelopeReserve = 128;

}  // namespace

void read_from_json(platform::JsonValueReader& r, RpcError& out) { kRpcError.read(r, out); }
void read_from_json(platform::JsonValueReader& r, Incoming& out) { kIncoming.read(r, out); }

std::string write_rpc_request(const RpcRequest& message) {
  std::string out;
  out.reserve(kEnvelopeReserve);
  platform::JsonObjectWriter w(out);
  // The fixed version field comes first; only requests carry an id.
  w.field("jsonrpc", RpcRequest::jsonrpc).field("id", message.id).field("method", message.method);
  // params is written only when the message has some.
  w.optional("params", message.params);
  // The object is complete, with its closing brace, only after close.
  w.close();
  return out;
}

std::string write_rpc_notification(const RpcNotification& message) {
  std::string out;
  out.reserve(kEnvelopeReserve);
  platform::JsonObjectWriter w(out);
  w.field("jsonrpc", RpcNotification::jsonrpc).field("method", message.method);
  w.optional("params", message.params);
  w.close();
  return out;
}

// Parses the text straight into Incoming in one step.
platform::JsonResult<Incoming> read_incoming(std::string_view text) {
  return platform::read_json_text_as<Incoming>(text);
}

}  // namespace morvaine::mcp
