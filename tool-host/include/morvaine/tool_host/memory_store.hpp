#pragma once
//! The agents' persistent notes: ordinary files under the state directory, reached
//! through virtual paths "/memories/...".
//!
//! Three scopes: the user scope ("/memories/", shared by every workspace) lives at the
//! top of the memories folder; the session and repo scopes ("/memories/session/",
//! "/memories/repo/") exist once per workspace, in `session/<key>` and `repo/<key>`,
//! where the key is derived from the workspace root. The user scope's top-level
//! "session" and "repo" folders therefore hold every workspace's scopes; a user-scope
//! path never reaches into them, so one workspace cannot read or delete another's notes.
//!
//! The store holds two values and caches nothing: every call reads the disk anew, so
//! notes written through one store are seen at once by any other.
//!
//! The store is itself the `memory` tool (view, create, str_replace, insert, delete,
//! rename), so the tool and the prompt digest always share one store.
//!
//! @par Thread safety
//! Immutable after construction; any number of calls may run at once. `resolve`,
//! `list_scopes` and `digest` are blocking (they read links, directories and files on
//! the calling thread); the tool's `call` runs its file work on the store's pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::platform {
class BlockingPool;
}

namespace morvaine::tool_host {

//! One note of the listing; written by the memory routes as {"path","scope","size"}.
struct MemoryEntry {
  std::string path;   //!< virtual path, e.g. "/memories/repo/conventions.md"
  std::string scope;  //!< "user", "session" or "repo"
  std::uint64_t size = 0;

  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

//! A virtual path mapped onto the disk.
struct ResolvedMemoryPath {
  std::filesystem::path file;
  //! The scope prefix followed by the relative part exactly as written.
  std::string virtual_path;
  //! The scope's folder: the note is opened below it, and no link may lead out of it.
  std::filesystem::path scope_dir;
  //! The note below `scope_dir`, normalised ("/"-joined; empty for the folder itself).
  std::string relative;
  //! The relative part as written, which a refusal names.
  std::string written;
};

//! `MemoryStore::resolve`'s answer.
using MemoryPathResult = boost::system::result<ResolvedMemoryPath, ToolError>;

//! The digest inlines notes while path + content + 4 bytes per note stay within this.
inline constexpr std::size_t kMemoryDigestCap = 16000;

class MemoryStore final : public Tool {
 public:
  //! The tool's file work runs on `pool`, which must outlive the store.
  MemoryStore(std::filesystem::path root, std::string key, platform::BlockingPool& pool);

  //! The store of a workspace: the memories folder from the environment
  //! (`MORVAINE_STATE_DIR`, else `$HOME/.morvaine`, else `./.morvaine`, then
  //! "memories") and the workspace key of `workspace_root`. Touches no file.
  static MemoryStore create(const std::filesystem::path& workspace_root, platform::BlockingPool& pool);

  const std::filesystem::path& root() const { return root_; }
  const std::string& key() const { return key_; }
  std::filesystem::path session_dir() const { return root_ / "session" / key_; }
  std::filesystem::path repo_dir() const { return root_ / "repo" / key_; }

  //! Maps a virtual path to its file. Fails with `InvalidArgs` for a path holding a NUL
  //! byte (refused before anything else looks at it), and with `PathEscape` carrying
  //! the relative part as written when the path leaves its scope folder, or when a
  //! user-scope path reaches into the top-level "session" or "repo" folders. Lexical:
  //! touches no file; a link that leads out of the scope folder is refused when the note
  //! is opened (`open_note`).
  MemoryPathResult resolve(std::string_view virtual_path) const;

  //! Opens a resolved note with `flags` (see platform::ConfinedRoots::open) below its
  //! scope folder: a link that leads out of the folder is an escape, and a folder on the
  //! way swapped for such a link meanwhile cannot lead the open out either. ENOENT when
  //! the scope folder does not exist yet. Blocking.
  static platform::PathResult<platform::UniqueFd> open_note(const ResolvedMemoryPath& note, int flags);

  //! Every note of the three scopes of this workspace, sorted by virtual path (bytes).
  //! What cannot be read is left out; links to folders are not followed, and a link to
  //! a file is listed only when opening the note would follow it (it stays inside its
  //! scope folder), with its target's size.
  std::vector<MemoryEntry> list_scopes() const;

  //! The prompt digest of the user and repo notes, absent when no note has content.
  std::optional<std::string> digest() const;

  // The `memory` tool.
  std::string_view name() const override { return "memory"; }
  ToolTraits traits() const override { return {}; }
  std::string_view description() const override;
  //! Reads `MemoryArgs` and carries out one command; file work runs on a blocking pool.
  boost::asio::awaitable<ToolResult> call(Json args) override;

 private:
  std::filesystem::path root_;
  std::string key_;
  platform::BlockingPool* pool_;
};

//! The memories folder as the environment names it.
std::filesystem::path memories_root_from_env();

//! Letters and digits of the root's text kept, every other character one "_", then
//! "_" trimmed at both ends; "default" when nothing is left.
std::string workspace_key(const std::filesystem::path& workspace_root);

}  // namespace morvaine::tool_host
