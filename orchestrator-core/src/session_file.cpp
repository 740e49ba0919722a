#include "session_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "json_path.hpp"
#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/platform/env.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::orchestrator {

namespace fs = std::filesystem;
using agent_runtime::AgentSettings;
using model_client::ChatMessage;
using platform::errno_text;

namespace detail {

std::string session_file_name(const platform::Uuid& id) { return platform::to_string(id) + ".json"; }

}  // namespace detail

namespace {

using detail::session_file_name;
using detail::StoredSession;
using detail::json_path;
using platform::JsonFieldRule;
using platform::JsonValueReader;
using Setup = SessionSetup;
using Stored = StoredSession;

void read_transcript_messages(JsonValueReader& v, Stored& o) {
  v.read(o.transcript);
  o.has_messages = !o.transcript.empty();
}

//! Each message read as a session continued from the file would read it, so the
//! verdict on the file is the same, but none of them kept: one message at a time, its
//! texts checked without being copied.
void check_transcript_messages(JsonValueReader& v, Stored& o) {
  ChatMessage message;
  const bool kept = v.keep_text(false);
  v.read_list([&](JsonValueReader& element) {
    element.read(message);
    o.has_messages = true;
  });
  v.keep_text(kept);
}

// Members in the file's order; the object form only. `setup.policy` exists before the
// read starts. `transcript` reads the messages with `read_messages`.
template <void (*ReadMessages)(JsonValueReader&, Stored&)>
constexpr auto stored_session_record() {
  return platform::json_record<Stored>(
      "PersistedSession",
      {
          {{"id", JsonFieldRule::Required},
           [](JsonValueReader& v, Stored& o) {
             const auto text = v.read_string("a UUID");
             if (v.failed()) return;
             if (auto id = platform::parse_uuid_any_form(text)) {
               o.id = *id;
             } else {
               v.fail("invalid session id");
             }
           }},
          json_path<&Stored::setup, &Setup::goal>("goal"),
          {{"transcript", JsonFieldRule::Required}, ReadMessages},
          json_path<&Stored::setup, &Setup::agent_name>("agent_name"),
          json_path<&Stored::setup, &Setup::agent_role>("agent_role"),
          json_path<&Stored::setup, &Setup::agent_mode>("agent_mode", JsonFieldRule::Optional),
          {{"root", JsonFieldRule::Required},
           [](JsonValueReader& v, Stored& o) { o.root = v.read_string(); }},
          {{"permission", JsonFieldRule::Required},
           [](JsonValueReader& v, Stored& o) {
             o.setup.policy->level = tool_host::parse_autonomy_level(v.read_string());
           }},
          {{"allow", JsonFieldRule::Required}, [](JsonValueReader& v, Stored& o) { v.read(o.setup.policy->allow); }},
          {{"deny", JsonFieldRule::Required}, [](JsonValueReader& v, Stored& o) { v.read(o.setup.policy->deny); }},
          json_path<&Stored::setup, &Setup::settings, &AgentSettings::privacy_strict>("privacy_strict"),
          {{"model_class", JsonFieldRule::Required},
           [](JsonValueReader& v, Stored& o) {
             // Exactly one of the four ids: unlike a request, a file never falls back.
             const auto text = v.read_string();
             if (v.failed()) return;
             if (auto model_class = model_client::model_class_from_id(text)) {
               o.setup.settings.model_class = *model_class;
             } else {
               v.fail("unknown model class `" + text + "`");
             }
           }},
          json_path<&Stored::setup, &Setup::settings, &AgentSettings::model_override>("model_override",
                                                                                      JsonFieldRule::Optional),
          json_path<&Stored::setup, &Setup::settings, &AgentSettings::reasoning_effort>("reasoning_effort",
                                                                                        JsonFieldRule::Optional),
          json_path<&Stored::setup, &Setup::settings, &AgentSettings::context_window>("context_size",
                                                                                      JsonFieldRule::Optional),
      },
      false);
}

//! The whole file, transcript included.
constexpr auto kStoredSession = stored_session_record<&read_transcript_messages>();
//! The file as start-up reads it: everything checked, the transcript not kept (a
//! restored session reads it from the file when it is continued).
constexpr auto kStoredSessionChecked = stored_session_record<&check_transcript_messages>();

platform::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? platform::OrderedJson(*value) : platform::OrderedJson(nullptr);
}

//! The file text: every member always present, in the record's order, pretty-printed.
//! Fails only for a root that is not valid UTF-8 (the file holds text).
std::optional<std::string> session_file_text(const platform::Uuid& id, const SessionSetup& setup,
                                             const std::vector<ChatMessage>& transcript, std::string& error) {
  const std::string& root = setup.root->native();
  if (!platform::is_valid_utf8(root)) {
    error = "path contains invalid UTF-8 characters";
    return std::nullopt;
  }
  const tool_host::SessionPolicy* policy = setup.policy.get();
  const AgentSettings& settings = setup.settings;
  platform::OrderedJson json = platform::OrderedJson::object();
  json["id"] = platform::to_string(id);
  json["goal"] = setup.goal;
  auto messages = platform::OrderedJson::array();
  for (const auto& message : transcript) messages.push_back(model_client::chat_message_to_json(message));
  json["transcript"] = std::move(messages);
  json["agent_name"] = setup.agent_name;
  json["agent_role"] = setup.agent_role;
  json["agent_mode"] = optional_text(setup.agent_mode);
  json["root"] = root;
  const auto level = policy ? policy->level : tool_host::AutonomyLevel::DefaultApprovals;
  json["permission"] = std::string(tool_host::as_str(level));
  json["allow"] = policy ? policy->allow : std::vector<std::string>{};
  json["deny"] = policy ? policy->deny : std::vector<std::string>{};
  json["privacy_strict"] = settings.privacy_strict;
  json["model_class"] = std::string(model_client::model_id(settings.model_class));
  json["model_override"] = optional_text(settings.model_override);
  json["reasoning_effort"] = optional_text(settings.reasoning_effort);
  json["context_size"] =
      settings.context_window ? platform::OrderedJson(*settings.context_window) : platform::OrderedJson(nullptr);
  return platform::to_pretty(json);
}

//! Creates the sessions folder (owner only) and any missing parents. An existing
//! folder is left as it is.
bool ensure_sessions_folder(const fs::path& dir, std::string& error) {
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
    if (err == EEXIST && fs::is_directory(dir, ec)) return true;
    error = errno_text(err);
    return false;
  }
  return true;
}

//! The session the text of a file holds, read with `record`; nothing when the text is not
//! valid UTF-8 or does not read as a session.
template <typename Record>
std::optional<StoredSession> parse_stored_session(std::string_view text, const Record& record) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  StoredSession stored;
  stored.setup.policy = std::make_shared<tool_host::SessionPolicy>();
  auto read = platform::read_json_text(
      text, [&](JsonValueReader& reader) { record.read(reader, stored); }, platform::JsonTrailing::Reject,
      platform::JsonUtf8::Checked);
  if (!read) return std::nullopt;
  return stored;
}

//! The session a file holds (see `parse_stored_session`), read through `buffer`; nothing
//! when the file cannot be read or is not a regular file.
template <typename Record>
std::optional<StoredSession> read_stored_session(const fs::path& path, const Record& record, std::string& buffer) {
  std::string error;
  if (!platform::read_file_into(path, buffer, error)) return std::nullopt;
  return parse_stored_session(buffer, record);
}

//! Creates the folder when needed and writes `text` (nothing: serialising failed with
//! `error`) as the file of session `id`. Every failure is logged; the file written on
//! success.
std::optional<fs::path> write_session_file(const platform::Uuid& id, const std::optional<std::string>& text,
                                           const std::string& error) {
  const auto name = platform::to_string(id);
  const auto dir = sessions_dir();
  std::string mkdir_error;
  if (!ensure_sessions_folder(dir, mkdir_error)) {
    session_log().warn("persist session {}: mkdir failed: {}", name, mkdir_error);
    return std::nullopt;
  }
  if (!text) {
    session_log().warn("persist session {}: serialize failed: {}", name, error);
    return std::nullopt;
  }
  // Owner-only whatever the umask; a link at the file's name is replaced, never
  // followed; the folder is flushed so that the new name survives a crash too.
  const platform::AtomicWriteOptions options{
      .mode = 0600, .keep_attributes = false, .follow_links = false, .sync_folder = true};
  auto file = dir / session_file_name(id);
  if (auto failed = platform::write_file_atomically(file, *text, options)) {
    session_log().warn("persist session {}: write failed: {}", name, failed->message());
    return std::nullopt;
  }
  return file;
}

}  // namespace

namespace detail {

std::optional<StoredSession> read_session_file(const fs::path& path, std::string& buffer) {
  return read_stored_session(path, kStoredSession, buffer);
}

std::optional<StoredSession> check_session_file(std::string_view text) {
  return parse_stored_session(text, kStoredSessionChecked);
}

}  // namespace detail

fs::path sessions_dir() {
  if (auto state_dir = platform::env_text("MORVAINE_STATE_DIR")) return fs::path(*state_dir) / "sessions";
  if (auto home = platform::env_text("HOME")) return fs::path(*home) / ".morvaine" / "sessions";
  return fs::path(".") / ".morvaine" / "sessions";
}

std::optional<fs::path> save_session(const platform::Uuid& id, const SessionSetup& setup,
                                     const std::vector<ChatMessage>& transcript) {
  if (transcript.empty()) return std::nullopt;
  std::string error;
  auto text = session_file_text(id, setup, transcript, error);
  return write_session_file(id, text, error);
}

}  // namespace morvaine::orchestrator
