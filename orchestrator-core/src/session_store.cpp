// The session map, and sessions on disk: the file's exact text, the durable write, and
// the restore that passes over every file it cannot use.
#include "morvaine/orchestrator/session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

#include "json_path.hpp"
#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/platform/env.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/hooks.hpp"

namespace morvaine::orchestrator {

namespace fs = std::filesystem;
using agent_runtime::AgentSettings;
using model_client::ChatMessage;
using platform::errno_text;

void apply_autonomy_level(AgentSettings& settings, tool_host::AutonomyLevel level) {
  settings.require_approval = level == tool_host::AutonomyLevel::DefaultApprovals;
  settings.autopilot = level == tool_host::AutonomyLevel::FullAuto;
}

void SessionStore::insert(const platform::Uuid& id, SessionEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(entry));
}

std::optional<SessionEntry> SessionStore::find(const platform::Uuid& id) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void SessionStore::finish(const platform::Uuid& id, std::shared_ptr<const SessionRunResult> report) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(id); found != entries_.end()) found->second.outcomes = std::move(report);
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

//! The content of one session file.
struct StoredSession {
  platform::Uuid id{};
  SessionSetup setup;
  std::vector<ChatMessage> transcript;
  //! The root as the file writes it; `setup.root` is made from it by the caller (the
  //! restore shares one per root).
  std::string root;
  //! Whether the transcript holds a message; set by both readings of it.
  bool has_messages = false;
};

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

//! The transcript in `file` when it still holds session `id`; otherwise (the file was
//! removed or changed meanwhile) an empty one, and the session cannot be continued.
std::vector<ChatMessage> transcript_from_file(const platform::Uuid& id, const fs::path& file) {
  std::string buffer;
  if (auto stored = read_stored_session(file, kStoredSession, buffer); stored && stored->id == id) {
    return std::move(stored->transcript);
  }
  session_log().warn("session {}: its transcript could not be read back from {}", platform::to_string(id),
                     file.string());
  return {};
}

//! The name the daemon gives the file of session `id`.
std::string session_file_name(const platform::Uuid& id) { return platform::to_string(id) + ".json"; }

//! Where a put-away transcript is read back from. Every finished session holds one, so
//! it is kept small: the folder, shared by the sessions saved in it, when the file
//! bears the session's own name (as every file the daemon writes does), else the file
//! itself.
class SessionFileRef {
 public:
  //! `folder`: the folder the file is expected in, to be shared; may be null.
  SessionFileRef(const platform::Uuid& id, const fs::path& file, const std::shared_ptr<const fs::path>& folder) {
    if (folder && file.filename() == session_file_name(id) && file.parent_path() == *folder) {
      path_ = folder;
    } else {
      path_ = std::make_shared<const fs::path>(file);
      whole_ = true;
    }
  }
  //! The file named `name` in `folder`.
  SessionFileRef(const platform::Uuid& id, std::string_view name, const std::shared_ptr<const fs::path>& folder) {
    if (name == session_file_name(id)) {
      path_ = folder;
    } else {
      path_ = std::make_shared<const fs::path>(*folder / name);
      whole_ = true;
    }
  }

  fs::path file(const platform::Uuid& id) const { return whole_ ? *path_ : *path_ / session_file_name(id); }

 private:
  std::shared_ptr<const fs::path> path_;
  bool whole_ = false;
};

boost::asio::awaitable<std::vector<ChatMessage>> read_transcript(platform::Uuid id, SessionFileRef where,
                                                                 platform::BlockingPool& blocking) {
  auto read = [id, file = where.file(id)] { return transcript_from_file(id, file); };
  // Captured by reference: see platform/task.hpp on closures passed into a coroutine.
  auto reading = platform::run_blocking(blocking, [&read] { return read(); });
  co_return co_await std::move(reading);
}

Transcript::element_type::Reload transcript_reload(const platform::Uuid& id, SessionFileRef where,
                                                   platform::BlockingPool& blocking) {
  return [id, where = std::move(where), &blocking] { return read_transcript(id, where, blocking); };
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

//! A restored session: nothing runs for it, so an empty report makes it read as
//! finished (status "completed", a stream that ends after its replay) instead of
//! running for ever. Its hooks are read from its root anew.
SessionEntry restored_entry(StoredSession stored, SessionFileRef file, platform::BlockingPool& blocking,
                            const tool_host::HookSet& hooks) {
  stored.setup.root = hooks.root;
  stored.setup.policy->hooks = hooks;
  apply_autonomy_level(stored.setup.settings, stored.setup.policy->level);
  // No log is ever fed for a restored session: they all read one empty log.
  static const auto no_events = std::make_shared<SessionEventLog>();
  // Every member is given, so that none is made only to be replaced. Only its file
  // keeps the transcript until the session is continued.
  return SessionEntry{std::move(stored.setup),
                      Transcript::element_type::make_put_away(transcript_reload(stored.id, std::move(file), blocking)),
                      std::make_shared<const SessionRunResult>(SessionRunResult{{}, stored.id, false}),
                      agent_runtime::CancelFlag(), no_events, nullptr};
}

}  // namespace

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

boost::asio::awaitable<void> SessionStore::persist(platform::Uuid id) const {
  std::optional<SessionEntry> entry = find(id);
  if (!entry) co_return;
  const Transcript slot = entry->transcript;
  std::vector<ChatMessage> transcript;
  {
    auto messages = co_await slot->lock();
    transcript = *messages;
  }
  if (transcript.empty()) co_return;
  // The text is built and written on the blocking pool: an io thread never waits for
  // the disk, and this run waits for its own save before it ends.
  auto save = [id, setup = static_cast<SessionSetup>(std::move(*entry)), transcript = std::move(transcript)] {
    return save_session(id, setup, transcript);
  };
  auto saving = platform::run_blocking(blocking_, [&save] { return save(); });
  const std::optional<fs::path> file = co_await std::move(saving);
  if (!file) co_return;
  std::optional<SessionFileRef> where;
  {
    std::lock_guard lock(mutex_);
    if (!folder_ || *folder_ != file->parent_path()) folder_ = std::make_shared<const fs::path>(file->parent_path());
    where.emplace(id, *file, folder_);
  }
  // The file holds it now; nothing changes the transcript after the run stored it.
  auto messages = co_await slot->lock();
  messages.put_away(transcript_reload(id, std::move(*where), blocking_));
}

tool_host::SharedPath SharedRoots::share(fs::path root) {
  std::lock_guard lock(mutex_);
  for (const auto& known : recent_) {
    if (known->native() == root.native()) return known;
  }
  recent_[next_] = tool_host::SharedPath(std::move(root));
  const auto& shared = recent_[next_];
  next_ = (next_ + 1) % kKept;
  return shared;
}

namespace {

//! The names of the session files of a folder, in listing order, and the folder open.
struct SessionFolder {
  platform::UniqueFd fd;
  //! The names one after the other, each ended by a NUL.
  std::string names;
  std::vector<std::size_t> starts;

  std::size_t size() const { return starts.size(); }
  const char* name(std::size_t i) const { return names.data() + starts[i]; }
};

//! Every entry of `dir` whose name ends in ".json" after a stem (as `path::extension`
//! reads it: ".json" alone is a stem); nothing when the folder cannot be opened. A
//! listing error ends the list where it stands.
std::optional<SessionFolder> list_session_files(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // The listing reads through a descriptor of its own; `fd` stays open for the files.
  // Close-on-exec like every descriptor of the daemon: a child started meanwhile must
  // not inherit it.
  const int for_listing = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (for_listing < 0) return std::nullopt;
  DIR* listing = ::fdopendir(for_listing);
  if (!listing) {
    ::close(for_listing);
    return std::nullopt;
  }
  SessionFolder folder{std::move(fd), {}, {}};
  constexpr std::string_view kSuffix = ".json";
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    folder.starts.push_back(folder.names.size());
    folder.names.append(name);
    folder.names.push_back('\0');
  }
  ::closedir(listing);
  return folder;
}

//! The hooks of each root, read once per restore: every session of one root gets the
//! set its files held at restore time, and shares its root with it.
class HooksOfRoots {
 public:
  tool_host::HookSet of(const std::string& root) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = sets_.find(root); found != sets_.end()) return found->second;
    }
    auto set = tool_host::load_hooks(fs::path(root));
    std::lock_guard lock(mutex_);
    return sets_.try_emplace(root, std::move(set)).first->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, tool_host::HookSet, std::less<>> sets_;
};

//! What one thread of the restore keeps between files: the buffer the files are read
//! into, and the hook sets of the roots it met (few), so that the shared map is asked
//! once per root rather than once per file.
struct RestoreWorker {
  std::string buffer;
  std::vector<tool_host::HookSet> hooks;

  const tool_host::HookSet& hooks_of(const std::string& root, HooksOfRoots& shared) {
    for (const auto& set : hooks) {
      if (set.root->native() == root) return set;
    }
    return hooks.emplace_back(shared.of(root));
  }
};

//! The entry of file `i` of `folder` as a node of the session map; an empty node when
//! the file cannot be used.
SessionStore::Entries::node_type restore_file(const SessionFolder& folder, std::size_t i,
                                              const std::shared_ptr<const fs::path>& path,
                                              platform::BlockingPool& blocking, RestoreWorker& worker,
                                              HooksOfRoots& hooks) {
  std::string error;
  if (!platform::read_file_into(folder.fd.get(), folder.name(i), worker.buffer, error)) return {};
  auto stored = parse_stored_session(worker.buffer, kStoredSessionChecked);
  if (!stored || !stored->has_messages) return {};
  const auto id = stored->id;
  const auto& root_hooks = worker.hooks_of(stored->root, hooks);
  SessionStore::Entries one;
  one.emplace(id, restored_entry(std::move(*stored), SessionFileRef(id, std::string_view(folder.name(i)), path), blocking,
                                 root_hooks));
  return one.extract(one.begin());
}

}  // namespace

SessionStore::Entries restore_sessions(platform::BlockingPool& blocking) {
  const auto path = std::make_shared<const fs::path>(sessions_dir());
  const auto folder = list_session_files(*path);
  if (!folder) return {};

  // Every file is read whole and checked before the daemon listens; with many files the
  // pool's threads share the work with this one. Each entry is made where its file is
  // read, in the node the map keeps.
  std::vector<SessionStore::Entries::node_type> read(folder->size());
  std::atomic<std::size_t> next{0};
  HooksOfRoots hooks;
  auto work = [&] {
    RestoreWorker worker;
    for (std::size_t i; (i = next.fetch_add(1)) < read.size();) {
      try {
        read[i] = restore_file(*folder, i, path, blocking, worker, hooks);
      } catch (const std::exception&) {
        // Like any other file that cannot be used: passed over.
      }
    }
  };
  constexpr std::size_t kFilesPerHelper = 64;
  platform::share_work(blocking, std::min<std::size_t>(read.size() / kFilesPerHelper, 4), work);

  // In listing order: of two files with the same id, the one listed later wins.
  SessionStore::Entries sessions;
  for (auto& node : read) {
    if (node.empty()) continue;
    auto inserted = sessions.insert(std::move(node));
    if (!inserted.inserted) inserted.position->second = std::move(inserted.node.mapped());
  }
  return sessions;
}

}  // namespace morvaine::orchestrator
