/*
 * Keeps one entry per configured MCP server in a map guarded by a shared mutex: readers take it
 * shared and copy out clients, tools or statuses, while writers take it exclusively. reload reads
 * the configuration and preferences on the blocking pool, decides each server's first state, swaps
 * the whole map at once, wakes wait_loaded callers, closes the replaced clients and then starts
 * connection attempts in a task group. Each reload raises a generation number and cancels the
 * previous group, and set_attempt_entry refuses results of an older generation, so a stale attempt
 * cannot overwrite a newer map. It also writes server statuses as JSON.
 */
#include "morvaine/mcp/hub.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "morvaine/mcp/config_loader.hpp"
#include "morvaine/mcp/server_prefs.hpp"
#include "morvaine/mcp/tools.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

McpServerEntry entry_with(McpServerState state, std::optional<std::string> error = std::nullopt) {
  McpServerEntry entry;
  entry.state = state;
  entry.error = std::move(error);
  return entry;
}

//! What a reload reads before it changes anything.
struct ReloadInputs {
  std::map<std::string, McpServerConfig> servers;
  ServerPrefs prefs;
};

using platform::JsonObjectWriter;

void write_resource(std::string& out, const ResourceDef& resource) {
  JsonObjectWriter(out)
      .field("uri", resource.uri)
      .field("name", resource.name)
      .optional("title", resource.title)
      .optional("description", resource.description)
      .optional("mimeType", resource.mime_type)
      .optional("size", resource.size)
      .close();
}

void write_template(std::string& out, const ResourceTemplateDef& resource_template) {
  JsonObjectWriter(out)
      .field("uriTemplate", resource_template.uri_template)
      .field("name", resource_template.name)
      .optional("title", resource_template.title)
      .optional("description", resource_template.description)
      .optional("mimeType", resource_template.mime_type)
      .close();
}

//! `[item, ...]` written with `write_item`.
template <typename T, typename F>
void write_array(std::string& out, const std::vector<T>& items, F write_item) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_item(out, items[i]);
  }
  out.push_back(']');
}

// omit_empty only drops an empty "arguments" array; without it, "arguments": [] is written. Each
// argument always carries "required".
void write_prompt(std::string& out, const PromptDef& prompt, bool omit_empty) {
  JsonObjectWriter writer(out);
  writer.field("name", prompt.name).optional("title", prompt.title).optional("description", prompt.description);
  if (!omit_empty || !prompt.arguments.empty()) {
    write_array(writer.raw_field("arguments"), prompt.arguments, [](std::string& o, const PromptArgDef& argument) {
      JsonObjectWriter(o)
          .field("name", argument.name)
          .optional("description", argument.description)
          .field("required", argument.required)
          .close();
    });
  }
  writer.close();
}

//! `{"key":"value",...}` of a map, keys in its (byte) order.
void write_string_map(std::string& out, const std::map<std::string, std::string>& map) {
  JsonObjectWriter writer(out);
  for (const auto& [key, value] : map) writer.field(key, value);
  writer.close();
}

}  // namespace

std::string_view to_string(McpServerState state) {
  switch (state) {
    case McpServerState::disabled:
      return "disabled";
    case McpServerState::connecting:
      return "connecting";
    case McpServerState::ready:
      return "ready";
    case McpServerState::missing_secret:
      return "missing_secret";
    case McpServerState::needs_auth:
      return "needs_auth";
    case McpServerState::failed:
      return "failed";
  }
  // Reached only by a value outside the listed states.
  return "failed";
}

// "name", "state", "tool_count" and "tools" are always written. Example: with omit_empty, a server
// with no titles, resources or prompts leaves out those keys; without it they appear as {} or [].
void write_server_status(std::string& out, const McpServerStatus& status, bool omit_empty) {
  JsonObjectWriter writer(out);
  writer.field("name", status.name)
      .field("state", to_string(status.state))
      .field("tool_count", static_cast<std::uint64_t>(status.tool_count))
      .optional("error", status.error)
      .optional("server_version", status.server_version);
  write_array(writer.raw_field("tools"), status.tools,
              [](std::string& o, const std::string& name) { platform::write_json_string(o, name); });
  if (!omit_empty || !status.tool_titles.empty()) write_string_map(writer.raw_field("tool_titles"), status.tool_titles);
  if (!omit_empty || !status.tool_remote.empty()) write_string_map(writer.raw_field("tool_remote"), status.tool_remote);
  if (!omit_empty || !status.resources.empty()) write_array(writer.raw_field("resources"), status.resources, write_resource);
  if (!omit_empty || !status.resource_templates.empty()) {
    write_array(writer.raw_field("resource_templates"), status.resource_templates, write_template);
  }
  if (!omit_empty || !status.prompts.empty()) {
    write_array(writer.raw_field("prompts"), status.prompts,
                [omit_empty](std::string& o, const PromptDef& prompt) { write_prompt(o, prompt, omit_empty); });
  }
  writer.close();
}

std::shared_ptr<McpHub> McpHub::create(platform::BlockingPool& pool, HubOptions options) {
  return std::make_shared<McpHub>(pool, std::move(options));
}

McpHub::McpHub(platform::BlockingPool& pool, HubOptions options) : pool_(pool), options_(std::move(options)) {}

McpResult<std::shared_ptr<McpClient>> McpHub::client(std::string_view name) const {
  std::shared_lock lock(mutex_);
  // A known server without a client, such as a disabled or failed one, gets the same error as an
  // unknown name.
  if (auto found = entries_.find(std::string(name)); found != entries_.end() && found->second.client) {
    return found->second.client;
  }
  return McpError::invalid_config(fmt::format("`{}` is not connected", name));
}

std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> McpHub::live_clients() const {
  std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> out;
  std::shared_lock lock(mutex_);
  for (const auto& [name, entry] : entries_) {
    // Only shared pointers are copied under the lock, so callers use the clients after it is
    // released.
    if (entry.client) out.emplace_back(name, entry.client);
  }
  return out;
}

void McpHub::set_entry(std::string name, McpServerEntry entry) {
  // Declared before the lock, so it is destroyed after the lock is released.
  McpServerEntry replaced;  // dropped once the lock is released: it may hold a client's last reference
  std::unique_lock lock(mutex_);
  // Indexing creates the entry when the name is new.
  replaced = std::exchange(entries_[std::move(name)], std::move(entry));
}

std::vector<std::shared_ptr<tool_host::Tool>> McpHub::tools() const {
  std::vector<std::shared_ptr<tool_host::Tool>> out;
  std::shared_lock lock(mutex_);
  for (const auto& [name, entry] : entries_) {
    // Every entry's tools are included, in the map's unordered iteration order.
    out.insert(out.end(), entry.tools.begin(), entry.tools.end());
  }
  return out;
}

std::vector<McpServerStatus> McpHub::statuses() const {
  std::vector<McpServerStatus> out;
  {
    std::shared_lock lock(mutex_);
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) {
      McpServerStatus status;
      status.name = name;
      status.state = entry.state;
      status.tool_count = entry.tools.size();
      status.error = entry.error;
      status.server_version = entry.server_version;
      for (const auto& tool : entry.tools) {
        std::string qualified(tool->name());
        // Assignment, not insertion: of two tools with one qualified name the later wins.
        if (auto title = tool->title()) status.tool_titles[qualified] = std::move(*title);
        status.tool_remote[qualified] = tool->mcp_name();
        status.tools.push_back(std::move(qualified));
      }
      status.resources = entry.resources;
      status.resource_templates = entry.resource_templates;
      status.prompts = entry.prompts;
      out.push_back(std::move(status));
    }
  }
  // The map is unordered, so the statuses are sorted by name to give a stable listing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool McpHub::loaded() const {
  std::shared_lock lock(mutex_);
  return loaded_;
}

asio::awaitable<void> McpHub::wait_loaded(std::shared_ptr<McpHub> hub) {
  platform::OneShotReceiver<bool> written;
  {
    // The check and the registration happen under the same exclusive lock with which reload sets
    // loaded_ and takes the waiters, so a waiter cannot miss the wake-up.
    std::unique_lock lock(hub->mutex_);
    if (hub->loaded_) co_return;
    auto [sender, receiver] = platform::make_oneshot<bool>();
    hub->load_waiters_.push_back(std::move(sender));
    written = std::move(receiver);
  }
  (void)co_await written.wait();
}

bool McpHub::superseded(std::uint64_t generation) const {
  std::shared_lock lock(mutex_);
  return generation != generation_;
}

bool McpHub::set_attempt_entry(std::uint64_t generation, std::string name, McpServerEntry entry) {
  McpServerEntry replaced;  // dropped once the lock is released: it may hold a client's last reference
  std::unique_lock lock(mutex_);
  // A newer reload has begun: the entry is refused and false is returned.
  if (generation != generation_) return false;
  replaced = std::exchange(entries_[std::move(name)], std::move(entry));
  return true;
}

asio::awaitable<void> McpHub::reload(std::shared_ptr<McpHub> hub, fs::path root) {
  // This reload supersedes the one in progress: that one's attempts stop now, and its
  // entries are refused from here on, whatever it is doing.
  auto attempts = std::make_shared<platform::TaskGroup>();
  std::uint64_t generation = 0;
  std::shared_ptr<platform::TaskGroup> superseded;
  {
    std::unique_lock lock(hub->mutex_);
    // The counter is raised and the group swapped under one lock, so from here on any older
    // attempt's set_attempt_entry fails.
    generation = ++hub->generation_;
    superseded = std::exchange(hub->attempts_, attempts);
  }
  // Cancelling happens outside the lock.
  if (superseded) superseded->cancel_all();

  // 1. Everything that is read happens before the hub changes.
  // Captured by reference: see platform/task.hpp on closures passed into a coroutine.
  const std::optional<fs::path> home = McpConfigOptions{hub->options_.home}.user_home();
  auto read = [&home, &root] {
    ReloadInputs inputs;
    inputs.servers = load_mcp_config(root, home);
    // Without a home no preferences are read, and no server is disabled.
    if (home) inputs.prefs = load_server_prefs(server_prefs_path(*home));
    return inputs;
  };
  auto reading = platform::run_blocking(hub->pool_, read);
  ReloadInputs inputs = co_await std::move(reading);

  // 2.-5. One entry per configured server, all written in one step, so that a listing
  // sees either the old entries or the new ones.
  const auto& disabled = inputs.prefs.disabled;
  std::unordered_map<std::string, McpServerEntry> entries;
  std::vector<std::pair<std::string, McpServerConfig>> planned;
  for (auto& [name, config] : inputs.servers) {
    // The checks run in order: disabled, then invalid, then missing secret. Example: a disabled
    // server with a bad url is shown as disabled, not failed.
    if (std::find(disabled.begin(), disabled.end(), name) != disabled.end()) {
      entries[name] = entry_with(McpServerState::disabled);
    } else if (auto valid = validate_server_config(config); !valid) {
      entries[name] = entry_with(McpServerState::failed, valid.error().to_string());
    } else if (has_secret_reference(config)) {
      entries[name] = entry_with(McpServerState::missing_secret, "a required secret has not been provided");
    } else {
      entries[name] = entry_with(McpServerState::connecting);
      planned.emplace_back(name, std::move(config));
    }
  }
  std::unordered_map<std::string, McpServerEntry> old_entries;
  std::vector<platform::OneShotSender<bool>> waiters;
  {
    std::unique_lock lock(hub->mutex_);
    // A reload that began while this one was reading owns the map; this one writes nothing and
    // starts no attempts.
    if (hub->generation_ != generation) co_return;
    old_entries.swap(hub->entries_);
    hub->entries_ = std::move(entries);
    // loaded_ turns true on the first reload that writes; the waiters are woken after the lock is
    // released.
    hub->loaded_ = true;
    waiters.swap(hub->load_waiters_);
  }
  for (auto& waiter : waiters) waiter.send(true);

  // 3. The clients of the replaced entries, one after the other; a failing close is not
  // looked at. Before any server starts again, so a stdio server is gone before its
  // next run.
  std::vector<std::shared_ptr<McpClient>> old_clients;
  for (auto& [name, entry] : old_entries) {
    if (entry.client) old_clients.push_back(std::move(entry.client));
  }
  // Clearing the old map first leaves old_clients holding the hub's references to the replaced
  // clients.
  old_entries.clear();
  for (auto& old : old_clients) {
    // Each close is awaited before the next one starts, and its result is ignored.
    if (old->transport) {
      auto closing = old->transport->close();
      co_await std::move(closing);
    }
    old.reset();
  }

  // 6. All attempts at once. A reload that supersedes this one while they are being
  // started cancels those it finds; the ones started after that are cancelled here.
  if (hub->superseded(generation)) co_return;
  const auto executor = co_await asio::this_coro::executor;
  for (auto& [name, config] : planned) {
    // Each attempt takes its own copy of the root and of its configuration.
    attempts->spawn(executor, attempt(hub, generation, std::move(name), std::move(config), root));
  }
  // Catches a reload that swapped out this group while the attempts were being spawned.
  if (hub->superseded(generation)) attempts->cancel_all();
  try {
    auto finishing = attempts->wait_all();
    co_await std::move(finishing);
  } catch (const boost::system::system_error& e) {
    // When this reload is cancelled, its attempts are cancelled before the error is rethrown, so
    // they do not outlive it; any other error is rethrown unchanged.
    if (e.code() == asio::error::operation_aborted) attempts->cancel_all();
    throw;
  }
}

}  // namespace morvaine::mcp
