/*
 * Saves sessions as JSON files and rebuilds them at start-up. persist_session copies a session
 * entry into a PersistedSession under the sessions lock, and write_session_file then turns it into
 * text with session_file_text and writes it through a hidden temporary file: fsync, rename over
 * the final name, then a sync of the folder. restore_sessions lists sessions_dir, reads each
 * `.json` file, parses it through read_from_json against kPersistedSession, and rebuilds each
 * entry with restored_entry, which marks it as finished. Write failures are logged and dropped,
 * and unreadable files are skipped.
 */
#include "sessions/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http/extract.hpp"
#include "main/config.hpp"
#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/orchestrator/orchestrator.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/hooks.hpp"
#include "morvaine/tool_host/policy.hpp"

namespace morvaine::api_gateway {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using model_client::ChatMessage;
using model_client::ModelClass;

namespace {

//! The content of one session file, in the file's member order.
struct PersistedSession {
  // Written with platform::to_string and read back through parse_uuid_param.
  platform::Uuid id{};
  std::string goal;
  std::vector<ChatMessage> transcript;
  std::string agent_name;
  std::string agent_role;
  std::optional<std::string> agent_mode;
  // Native path text; session_file_text refuses to write it unless it is valid UTF-8.
  std::string root;
  // Autonomy level name from as_str, parsed again by parse_autonomy_level on restore.
  std::string permission;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool privacy_strict = false;
  ModelClass model_class = model_client::kDefaultModelClass;
  std::optional<std::string> model_override;
  std::optional<std::string> reasoning_effort;
  std::optional<std::uint32_t> context_size;
};

using platform::JsonFieldRule;
// The switch in read_from_json numbers fields by their position in this array, so the cases must
// follow any reordering here.
constexpr platform::JsonFieldSpec kPersistedFields[] = {
    {"id", JsonFieldRule::Required},
    {"goal", JsonFieldRule::Required},
    {"transcript", JsonFieldRule::Required},
    {"agent_name", JsonFieldRule::Required},
    {"agent_role", JsonFieldRule::Required},
    {"agent_mode", JsonFieldRule::Optional},
    {"root", JsonFieldRule::Required},
    {"permission", JsonFieldRule::Required},
    {"allow", JsonFieldRule::Required},
    {"deny", JsonFieldRule::Required},
    {"privacy_strict", JsonFieldRule::Required},
    {"model_class", JsonFieldRule::Required},
    {"model_override", JsonFieldRule::Optional},
    {"reasoning_effort", JsonFieldRule::Optional},
    {"context_size", JsonFieldRule::Optional},
};
constexpr platform::JsonRecordSpec kPersistedSession{"PersistedSession", kPersistedFields, false};

// Fills `out` field by field; a v.fail call marks the read as failed, and restore_sessions then
// skips the file.
void read_from_json(platform::JsonValueReader& r, PersistedSession& out) {
  r.read_record(kPersistedSession, [&](std::size_t field, platform::JsonValueReader& v) {
    switch (field) {
      case 0: {
        const auto text = v.read_string("a UUID");
        // Stops before parsing when the string read itself failed.
        if (v.failed()) return;
        if (auto id = parse_uuid_param(text)) {
          out.id = *id;
        } else {
          v.fail("invalid session id");
        }
        break;
      }
      case 1: out.goal = v.read_string(); break;
      case 2: v.read(out.transcript); break;
      case 3: out.agent_name = v.read_string(); break;
      case 4: out.agent_role = v.read_string(); break;
      case 5: out.agent_mode = v.read_string(); break;
      case 6: out.root = v.read_string(); break;
      case 7: out.permission = v.read_string(); break;
      case 8: v.read(out.allow); break;
      case 9: v.read(out.deny); break;
      case 10: out.privacy_strict = v.read_bool(); break;
      case 11: {
        // Exactly one of the four ids: unlike a request, a file never falls back.
        const auto text = v.read_string();
        if (v.failed()) return;
        // A file must name a known id exactly; parse_model_class would instead fall back to the
        // default class.
        if (auto cls = model_client::model_class_from_id(text)) {
          out.model_class = *cls;
        } else {
          v.fail("unknown model class `" + text + "`");
        }
        break;
      }
      case 12: out.model_override = v.read_string(); break;
      case 13: out.reasoning_effort = v.read_string(); break;
      // Read as an unsigned 32-bit value, matching the entry's type.
      case 14: out.context_size = v.read_u32(); break;
      default: break;
    }
  });
}

// An absent value becomes JSON null, so the member is written even when unset.
platform::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? platform::OrderedJson(*value) : platform::OrderedJson(nullptr);
}

//! The file text: every member always present, in the record's order, pretty-printed.
//! Fails only for a root that is not valid UTF-8 (the file holds text).
std::optional<std::string> session_file_text(const PersistedSession& record, std::string& error) {
  // Only the root is checked here.
  if (!platform::is_valid_utf8(record.root)) {
    error = "path contains invalid UTF-8 characters";
    return std::nullopt;
  }
  platform::OrderedJson json = platform::OrderedJson::object();
  json["id"] = platform::to_string(record.id);
  json["goal"] = record.goal;
  auto transcript = platform::OrderedJson::array();
  for (const auto& message : record.transcript) transcript.push_back(model_client::chat_message_to_json(message));
  json["transcript"] = std::move(transcript);
  json["agent_name"] = record.agent_name;
  json["agent_role"] = record.agent_role;
  json["agent_mode"] = optional_text(record.agent_mode);
  json["root"] = record.root;
  json["permission"] = record.permission;
  json["allow"] = record.allow;
  json["deny"] = record.deny;
  json["privacy_strict"] = record.privacy_strict;
  json["model_class"] = std::string(model_client::model_id(record.model_class));
  json["model_override"] = optional_text(record.model_override);
  json["reasoning_effort"] = optional_text(record.reasoning_effort);
  // A number when set, otherwise null, like the optional text members.
  json["context_size"] =
      record.context_size ? platform::OrderedJson(*record.context_size) : platform::OrderedJson(nullptr);
  return platform::to_pretty(json);
}

using platform::errno_text;

//! Creates the sessions folder (owner only) and any missing parents. An existing
//! folder is left as it is.
bool ensure_sessions_folder(const fs::path& dir, std::string& error) {
  // An existing folder returns true with its mode unchanged. Missing parents get default
  // permissions; only the last component gets 0700, and the umask can narrow it further.
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) {
      error = ec.message();
      return false;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another creator may make the folder between the check and mkdir; EEXIST on a real directory
    // counts as success.
    if (err == EEXIST && fs::is_directory(dir, ec)) return true;
    error = errno_text(err);
    return false;
  }
  return true;
}

//! Writes the whole text to `path` (owner read and write only) and flushes it to the
//! disk, so that the rename that follows never exposes a file cut short by a crash. A
//! link planted at the temporary name is refused, not followed.
bool write_durably(const fs::path& path, std::string_view text, std::string& error) {
  // O_TRUNC clears a temporary file left behind by an earlier failed write, and O_NOFOLLOW makes
  // the open fail on a symlink.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  // fchmod is needed because an existing file keeps its old mode under O_CREAT. errno is captured
  // at once, before close can change it.
  bool ok = ::fchmod(fd, 0600) == 0 && platform::write_all(fd, text) && ::fsync(fd) == 0;
  const int err = errno;
  // A close error is reported only when every earlier step succeeded; otherwise the earlier error
  // is kept.
  if (::close(fd) != 0 && ok) {
    error = errno_text(errno);
    return false;
  }
  if (!ok) error = errno_text(err);
  return ok;
}

//! Makes a rename inside `dir` durable. Best effort: the new file is in place already.
void sync_folder(const fs::path& dir) {
  // An empty path means the current folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Each failure is logged and the temporary file removed; an existing final file stays untouched
// until the rename succeeds.
void write_session_file(const PersistedSession& record) {
  const auto id = platform::to_string(record.id);
  const auto dir = sessions_dir();
  std::string error;
  if (!ensure_sessions_folder(dir, error)) {
    state_log().warn("persist session {}: mkdir failed: {}", id, error);
    return;
  }
  // Id text X gives X.json and .X.json.tmp in the same folder, so the rename never crosses a
  // filesystem and replaces the old file in one step.
  const auto final_path = dir / (id + ".json");
  const auto temp_path = dir / ("." + id + ".json.tmp");
  auto text = session_file_text(record, error);
  if (!text) {
    state_log().warn("persist session {}: serialize failed: {}", id, error);
    return;
  }
  if (!write_durably(temp_path, *text, error)) {
    state_log().warn("persist session {}: write failed: {}", id, error);
    ::unlink(temp_path.c_str());
    return;
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    state_log().warn("persist session {}: rename failed: {}", id, errno_text(errno));
    ::unlink(temp_path.c_str());
    return;
  }
  sync_folder(dir);
}

//! The whole file as text; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  // Missing paths and directories give nothing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read error partway through the file.
  if (in.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Hooks are loaded again from the root, because the file does not store them. Approvals, cancel
// flag, event log and steer inbox keep their defaults.
SessionEntry restored_entry(PersistedSession record) {
  SessionEntry entry;
  entry.goal = std::move(record.goal);
  entry.agent_name = std::move(record.agent_name);
  entry.agent_role = std::move(record.agent_role);
  entry.agent_mode = std::move(record.agent_mode);
  entry.root = fs::path(record.root);
  auto policy = std::make_shared<tool_host::SessionPolicy>();
  policy->allow = std::move(record.allow);
  policy->deny = std::move(record.deny);
  policy->hooks = tool_host::load_hooks(entry.root);
  policy->level = tool_host::parse_autonomy_level(record.permission);
  entry.policy = std::move(policy);
  entry.privacy_strict = record.privacy_strict;
  entry.model_class = record.model_class;
  entry.model_override = std::move(record.model_override);
  entry.reasoning_effort = std::move(record.reasoning_effort);
  entry.context_size = record.context_size;
  entry.transcript = std::make_shared<AsyncGuarded<std::vector<ChatMessage>>>(std::move(record.transcript));
  // Nothing runs for a restored session: an empty report makes it read as finished
  // (status "completed", a stream that ends after its replay) instead of running for
  // ever.
  entry.outcomes = std::make_shared<const orchestrator::SessionRunResult>(
      orchestrator::SessionRunResult{{}, record.id, false});
  return entry;
}

}  // namespace

// Read from the environment on each call, in that order of preference.
fs::path sessions_dir() {
  if (auto state_dir = env_text("MORVAINE_STATE_DIR")) return fs::path(*state_dir) / "sessions";
  if (auto home = env_text("HOME")) return fs::path(*home) / ".morvaine" / "sessions";
  return fs::path(".") / ".morvaine" / "sessions";
}

// For example, missing or unrecognised text gives the default class rather than an error;
// continue_session relies on this for request bodies.
ModelClass parse_model_class(std::optional<std::string_view> text) {
  if (!text) return model_client::kDefaultModelClass;
  return model_client::model_class_from_id(*text).value_or(model_client::kDefaultModelClass);
}

asio::awaitable<void> persist_session(std::shared_ptr<AppState> state, platform::Uuid id) {
  PersistedSession record;
  {
    auto sessions = co_await state->sessions.lock();
    auto found = sessions->find(id);
    // A session removed before its run ended is not written.
    if (found == sessions->end()) co_return;
    const SessionEntry& entry = found->second;
    if (entry.transcript) {
      auto transcript = co_await entry.transcript->lock();
      record.transcript = *transcript;
    }
    // No file for an empty or missing transcript, matching restore_sessions, which skips such
    // files.
    if (record.transcript.empty()) co_return;
    record.id = id;
    record.goal = entry.goal;
    record.agent_name = entry.agent_name;
    record.agent_role = entry.agent_role;
    record.agent_mode = entry.agent_mode;
    record.root = entry.root.native();
    // An entry without a policy is saved as DefaultApprovals with empty allow and deny lists.
    const auto level = entry.policy ? entry.policy->level : tool_host::AutonomyLevel::DefaultApprovals;
    record.permission = std::string(tool_host::as_str(level));
    if (entry.policy) {
      record.allow = entry.policy->allow;
      record.deny = entry.policy->deny;
    }
    record.privacy_strict = entry.privacy_strict;
    record.model_class = entry.model_class;
    record.model_override = entry.model_override;
    record.reasoning_effort = entry.reasoning_effort;
    record.context_size = entry.context_size;
  }
  // Written from the snapshot after the sessions lock is released.
  write_session_file(record);
}

// A listing error gives an empty map; an error during iteration stops it and keeps the entries
// read so far.
AppState::Sessions restore_sessions() {
  AppState::Sessions sessions;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir(), ec);
  if (ec) return sessions;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    // Temporary files end in `.tmp`, so they are skipped here.
    if (path.extension() != ".json") continue;
    auto text = read_text_file(path);
    if (!text) continue;
    // Text after the JSON value is rejected, and any parse failure skips the file.
    auto record = platform::read_json_text_as<PersistedSession>(*text, platform::JsonTrailing::Reject);
    if (!record || record->transcript.empty()) continue;
    const auto id = record->id;
    // Keyed by the id inside the file, not by the file name; when two files hold one id, whichever
    // is listed later replaces the other.
    sessions.insert_or_assign(id, restored_entry(std::move(*record)));
  }
  return sessions;
}

}  // namespace morvaine::api_gateway
