// The session map, a session's transcript put away in its file, and the restore that
// passes over every file it cannot use.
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

#include "morvaine/orchestrator/sessions.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/hooks.hpp"
#include "session_file.hpp"

namespace morvaine::orchestrator {

namespace fs = std::filesystem;
using agent_runtime::AgentSettings;
using model_client::ChatMessage;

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

using detail::session_file_name;
using detail::StoredSession;

//! The transcript in `file` when it still holds session `id`; otherwise (the file was
//! removed or changed meanwhile) an empty one, and the session cannot be continued.
std::vector<ChatMessage> transcript_from_file(const platform::Uuid& id, const fs::path& file) {
  std::string buffer;
  if (auto stored = detail::read_session_file(file, buffer); stored && stored->id == id) {
    return std::move(stored->transcript);
  }
  session_log().warn("session {}: its transcript could not be read back from {}", platform::to_string(id),
                     file.string());
  return {};
}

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
  auto stored = detail::check_session_file(worker.buffer);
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
