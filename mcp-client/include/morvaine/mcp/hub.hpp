#pragma once
//! `McpHub`: the MCP servers of one workspace root, each with its state, the reason it
//! is not ready, its catalogue and, while connected, its live client.
//!
//! A reload reads the root's configuration and the user's disabled list, writes one
//! entry per configured server in one step, closes every client of the entries it
//! replaced and connects the usable servers concurrently, each under the connect limit.
//! A new reload supersedes the one in progress at once: the older one's connection
//! attempts are cancelled (a started server's process group is killed), and none of its
//! entries is written after the newer one began, so a slow or hanging server never holds
//! up a reload that the user asked for.
//!
//! The map sits under a reader-writer lock held only for one synchronous operation,
//! never across a wait. Messages go to the target "morvaine_mcp_client::hub".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/config.hpp"
#include "morvaine/mcp/connect.hpp"
#include "morvaine/mcp/error.hpp"
#include "morvaine/mcp/protocol.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/oneshot.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::platform {
class BlockingPool;
}
namespace morvaine::tool_host {
class Tool;
}

namespace morvaine::mcp {

class McpTool;

//! Declared in the order the server list shows them.
enum class McpServerState : std::uint8_t { disabled, connecting, ready, missing_secret, needs_auth, failed };

//! The JSON word: "disabled", "connecting", "ready", "missing_secret", "needs_auth", "failed".
std::string_view to_string(McpServerState state);

//! One configured server. A reload writes entries with empty lists and neither version
//! nor client; a finished connection attempt fills them. Only `ready` entries hold
//! tools; `ready` entries and `failed` ones whose tool listing failed hold a client.
struct McpServerEntry {
  std::vector<std::shared_ptr<McpTool>> tools;
  std::vector<ResourceDef> resources;
  std::vector<ResourceTemplateDef> resource_templates;
  std::vector<PromptDef> prompts;
  std::optional<std::string> error;
  //! "{serverInfo.name} {serverInfo.version}".
  std::optional<std::string> server_version;
  std::shared_ptr<McpClient> client;
  McpServerState state = McpServerState::connecting;
};

//! A copy of one entry for the server lists.
struct McpServerStatus {
  std::string name;
  McpServerState state = McpServerState::connecting;
  std::size_t tool_count = 0;
  std::optional<std::string> error;
  std::optional<std::string> server_version;
  //! Qualified tool names, in the entry's order.
  std::vector<std::string> tools;
  //! Qualified name -> title, for the tools that have one (an empty title counts).
  std::map<std::string, std::string> tool_titles;
  //! Qualified name -> the tool's name on the server, for every tool.
  std::map<std::string, std::string> tool_remote;
  std::vector<ResourceDef> resources;
  std::vector<ResourceTemplateDef> resource_templates;
  std::vector<PromptDef> prompts;
};

//! Appends a status to `out` as the server lists write it: members in field order,
//! "error" and "server_version" left out when absent, the catalogue records by their
//! MCP names. `omit_empty` also leaves out "tool_titles", "tool_remote", "resources",
//! "resource_templates" and "prompts" when empty, and a prompt's "arguments" when it has
//! none. Linear in the size of the status, however many tools it lists.
void write_server_status(std::string& out, const McpServerStatus& status, bool omit_empty = false);

//! What `McpHub::fetch_catalog` gives: each list in the server's order.
struct McpCatalog {
  std::vector<ResourceDef> resources;
  std::vector<ResourceTemplateDef> resource_templates;
  std::vector<PromptDef> prompts;
};

struct HubOptions {
  //! Passed to every connection: the sign-in store, transport limits, handler slots.
  ConnectOptions connect;
  //! How long one server may take to connect (the catalogue listings come after).
  std::chrono::milliseconds connect_limit = kConnectLimit;
  //! Where the per-user `mcp.json` files and `.morvaine/mcp-servers.json` are read;
  //! none: the home directory, looked up at each reload.
  std::optional<std::filesystem::path> home;
};

class McpHub {
 public:
  //! An empty hub. Configuration and preference files are read on `pool`, which must
  //! outlive the hub.
  static std::shared_ptr<McpHub> create(platform::BlockingPool& pool, HubOptions options = {});

  McpHub(platform::BlockingPool& pool, HubOptions options);
  McpHub(const McpHub&) = delete;
  McpHub& operator=(const McpHub&) = delete;

  //! Rebuilds the hub from `root`'s configuration and the disabled list and connects
  //! every usable server; returns when each attempt has written its final entry, or
  //! once a newer reload has superseded this one (its attempts are then cancelled).
  //! Never fails: problems become `failed` and `missing_secret` entries.
  //! Cancellation: abandons the attempts still running (their children are killed);
  //! their entries stay `connecting` until the next reload.
  static boost::asio::awaitable<void> reload(std::shared_ptr<McpHub> hub, std::filesystem::path root);

  //! True once a reload has written its entries (whether or not its servers have
  //! connected since).
  bool loaded() const;
  //! Waits until `loaded`; at once when it is. Cancellation: throws `operation_aborted`.
  static boost::asio::awaitable<void> wait_loaded(std::shared_ptr<McpHub> hub);

  //! The live client of `name`; the invalid-config error "`{name}` is not connected"
  //! for an unknown name or an entry without client, whatever its state.
  McpResult<std::shared_ptr<McpClient>> client(std::string_view name) const;

  //! The name and client of every entry that holds a live client, in no set order.
  std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> live_clients() const;

  //! Puts `entry` under `name`, replacing (not closing) what was there.
  void set_entry(std::string name, McpServerEntry entry);

  //! Every tool of every entry, as agent tools sharing their clients.
  std::vector<std::shared_ptr<tool_host::Tool>> tools() const;

  //! One status per entry, sorted by name (bytes ascending).
  std::vector<McpServerStatus> statuses() const;

  //! One connection attempt: connects `name` within the hub's limit, fetches its
  //! catalogue and tools and writes its final entry (`ready`, `failed` or `needs_auth`)
  //! with `set_entry`. Never fails. Cancellation: throws `operation_aborted`; the
  //! attempt is abandoned (a started child is killed) and the entry left as it was.
  static boost::asio::awaitable<void> connect_server(std::shared_ptr<McpHub> hub, std::string name,
                                                     McpServerConfig config, std::filesystem::path root);

  //! The resources, templates (first page only) and prompts of a connected client,
  //! each asked for only when the server has the capability. Never fails: a listing
  //! that fails is the warning "mcp: `{}` {method} failed: {}" and an empty list.
  //! Cancellation: throws `operation_aborted`; the listings read are dropped.
  static boost::asio::awaitable<McpCatalog> fetch_catalog(std::shared_ptr<McpClient> client);

 private:
  //! Whether a reload newer than reload `generation` has begun.
  bool superseded(std::uint64_t generation) const;
  //! Writes the final entry of an attempt of reload `generation`, unless a newer reload
  //! has begun since. False when it was not written.
  bool set_attempt_entry(std::uint64_t generation, std::string name, McpServerEntry entry);
  //! The entry a connection attempt ends with; logs its outcome.
  static boost::asio::awaitable<McpServerEntry> attempt_entry(std::shared_ptr<McpHub> hub, std::string name,
                                                              McpServerConfig config, std::filesystem::path root);
  static boost::asio::awaitable<void> attempt(std::shared_ptr<McpHub> hub, std::uint64_t generation, std::string name,
                                              McpServerConfig config, std::filesystem::path root);

  platform::BlockingPool& pool_;
  HubOptions options_;
  mutable std::shared_mutex mutex_;  // guards every field below
  std::unordered_map<std::string, McpServerEntry> entries_;
  //! The newest reload's number; an older one writes nothing more once it changed.
  std::uint64_t generation_ = 0;
  //! The connection attempts of the newest reload, cancelled when another one begins.
  std::shared_ptr<platform::TaskGroup> attempts_;
  bool loaded_ = false;
  std::vector<platform::OneShotSender<bool>> load_waiters_;
};

}  // namespace morvaine::mcp
