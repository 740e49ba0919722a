#include "morvaine/mcp/hub.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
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
using platform::OrderedJson;

namespace {

spdlog::logger& hub_log() { return platform::log::get("morvaine_mcp_client::hub"); }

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

template <typename T>
void put_optional(OrderedJson& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

OrderedJson resource_json(const ResourceDef& resource) {
  OrderedJson out = {{"uri", resource.uri}, {"name", resource.name}};
  put_optional(out, "title", resource.title);
  put_optional(out, "description", resource.description);
  put_optional(out, "mimeType", resource.mime_type);
  put_optional(out, "size", resource.size);
  return out;
}

OrderedJson template_json(const ResourceTemplateDef& resource_template) {
  OrderedJson out = {{"uriTemplate", resource_template.uri_template}, {"name", resource_template.name}};
  put_optional(out, "title", resource_template.title);
  put_optional(out, "description", resource_template.description);
  put_optional(out, "mimeType", resource_template.mime_type);
  return out;
}

OrderedJson prompt_json(const PromptDef& prompt) {
  OrderedJson out = {{"name", prompt.name}};
  put_optional(out, "title", prompt.title);
  put_optional(out, "description", prompt.description);
  OrderedJson arguments = OrderedJson::array();
  for (const PromptArgDef& argument : prompt.arguments) {
    OrderedJson item = {{"name", argument.name}};
    put_optional(item, "description", argument.description);
    item["required"] = argument.required;
    arguments.push_back(std::move(item));
  }
  out["arguments"] = std::move(arguments);
  return out;
}

template <typename T, typename F>
OrderedJson array_of(const std::vector<T>& items, F write) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(write(item));
  return out;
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
  return "failed";
}

OrderedJson server_status_json(const McpServerStatus& status) {
  OrderedJson out = {{"name", status.name}, {"state", to_string(status.state)}, {"tool_count", status.tool_count}};
  put_optional(out, "error", status.error);
  put_optional(out, "server_version", status.server_version);
  out["tools"] = status.tools;
  // Built member by member so that the members keep the maps' byte order.
  OrderedJson titles = OrderedJson::object();
  for (const auto& [name, title] : status.tool_titles) titles[name] = title;
  out["tool_titles"] = std::move(titles);
  OrderedJson remote = OrderedJson::object();
  for (const auto& [name, mcp_name] : status.tool_remote) remote[name] = mcp_name;
  out["tool_remote"] = std::move(remote);
  out["resources"] = array_of(status.resources, resource_json);
  out["resource_templates"] = array_of(status.resource_templates, template_json);
  out["prompts"] = array_of(status.prompts, prompt_json);
  return out;
}

std::shared_ptr<McpHub> McpHub::create(platform::BlockingPool& pool, HubOptions options) {
  return std::make_shared<McpHub>(pool, std::move(options));
}

McpHub::McpHub(platform::BlockingPool& pool, HubOptions options) : pool_(pool), options_(std::move(options)) {}

McpResult<std::shared_ptr<McpClient>> McpHub::client(std::string_view name) const {
  std::shared_lock lock(mutex_);
  if (auto found = entries_.find(std::string(name)); found != entries_.end() && found->second.client) {
    return found->second.client;
  }
  return McpError::invalid_config(fmt::format("`{}` is not connected", name));
}

std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> McpHub::live_clients() const {
  std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> out;
  std::shared_lock lock(mutex_);
  for (const auto& [name, entry] : entries_) {
    if (entry.client) out.emplace_back(name, entry.client);
  }
  return out;
}

void McpHub::set_entry(std::string name, McpServerEntry entry) {
  McpServerEntry replaced;  // dropped once the lock is released: it may hold a client's last reference
  std::unique_lock lock(mutex_);
  replaced = std::exchange(entries_[std::move(name)], std::move(entry));
}

std::vector<std::shared_ptr<tool_host::Tool>> McpHub::tools() const {
  std::vector<std::shared_ptr<tool_host::Tool>> out;
  std::shared_lock lock(mutex_);
  for (const auto& [name, entry] : entries_) {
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
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

asio::awaitable<void> McpHub::reload(std::shared_ptr<McpHub> hub, fs::path root) {
  // Serialised: an attempt of an older reload can never write after this one began.
  std::optional<platform::SemaphorePermit> permit = hub->reloading_.try_acquire();
  if (!permit) {
    hub_log().debug("mcp: a reload of {} waits for the one running", root.string());
    auto acquiring = hub->reloading_.acquire();
    permit = co_await std::move(acquiring);
  }

  // 1. Everything that is read happens before the hub changes.
  // Captured by reference: see platform/task.hpp on closures passed into a coroutine.
  const std::optional<fs::path> home = McpConfigOptions{hub->options_.home}.user_home();
  auto read = [&home, &root] {
    ReloadInputs inputs;
    inputs.servers = load_mcp_config(root, home);
    if (home) inputs.prefs = load_server_prefs(server_prefs_path(*home));
    return inputs;
  };
  auto reading = platform::run_blocking(hub->pool_, read);
  ReloadInputs inputs = co_await std::move(reading);

  // 2. Empty the hub, keeping the clients to close.
  std::unordered_map<std::string, McpServerEntry> old_entries;
  {
    std::unique_lock lock(hub->mutex_);
    old_entries.swap(hub->entries_);
  }
  std::vector<std::shared_ptr<McpClient>> old_clients;
  for (auto& [name, entry] : old_entries) {
    if (entry.client) old_clients.push_back(std::move(entry.client));
  }
  old_entries.clear();
  // 3. One after the other; a failing close is not looked at.
  for (auto& old : old_clients) {
    if (old->transport) {
      auto closing = old->transport->close();
      co_await std::move(closing);
    }
    old.reset();
  }

  // 4.-5. One entry per configured server, written as it is decided.
  const auto& disabled = inputs.prefs.disabled;
  std::vector<std::pair<std::string, McpServerConfig>> attempts;
  for (auto& [name, config] : inputs.servers) {
    if (std::find(disabled.begin(), disabled.end(), name) != disabled.end()) {
      hub->set_entry(name, entry_with(McpServerState::disabled));
    } else if (auto valid = validate_server_config(config); !valid) {
      hub->set_entry(name, entry_with(McpServerState::failed, valid.error().to_string()));
    } else if (has_secret_reference(config)) {
      hub->set_entry(name, entry_with(McpServerState::missing_secret, "a required secret has not been provided"));
    } else {
      hub->set_entry(name, entry_with(McpServerState::connecting));
      attempts.emplace_back(name, std::move(config));
    }
  }

  // 6. All attempts at once, owned and awaited by this reload.
  const auto executor = co_await asio::this_coro::executor;
  platform::TaskGroup running;
  for (auto& [name, config] : attempts) {
    running.spawn(executor, connect_server(hub, std::move(name), std::move(config), root));
  }
  auto finishing = running.wait_all();
  co_await std::move(finishing);
}

}  // namespace morvaine::mcp
