#pragma once
//! What the workspace and memory routes share: their query record, the rule that keeps
//! a request's path inside its root, whole-file text reads, the file reply, and running
//! file work on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/extract.hpp"
#include "morvaine/platform/confined_fs.hpp"
#include "morvaine/platform/runtime.hpp"
#include "routes/routes.hpp"
#include "workspace/text_file.hpp"

namespace morvaine::api_gateway {

class AppState;

//! The query of the workspace and memory GET routes; an absent key reads as empty.
struct WorkspaceQuery {
  std::string path;  //!< empty: the root itself
  std::string root;  //!< empty: the default root
};

//! 400 "Failed to deserialize query string: {}" for a key given twice.
Extracted<WorkspaceQuery> read_workspace_query(const RequestContext& ctx);

inline constexpr std::string_view kPathEscapes = "path escapes workspace";

//! The request's root (`resolve_root`), or its refusal (400 with the root error's text).
//! Blocking: it canonicalises the path.
Extracted<std::filesystem::path> request_root(const AppState& state, std::string_view root);

//! A request's root, opened below the registered root it lies in, and the path it names
//! in it (not opened yet): every file the route touches is then opened through `roots`
//! (see morvaine/platform/confined_fs.hpp), so a folder swapped for a link meanwhile
//! cannot lead it outside the root.
struct Located {
  std::filesystem::path root;
  platform::ConfinedRoots roots;
  platform::PathLocation at;
};

//! `request_root`, the root opened, then the request path located in it: leading "/"
//! cut, the rest joined to the root and normalised. The refusal is 400 with the root
//! error's text, or "path escapes workspace" when the path leaves the root (a NUL byte
//! included). The routes serve the root alone, not the folders a session may reach
//! besides it. Blocking.
Extracted<Located> locate(const AppState& state, std::string_view root, std::string_view path);

//! A failed open of a located path: 400 "path escapes workspace" for a path that leads
//! out of its root, else `status` with the system's error ("... (os error N)").
HttpResponse open_failure(const platform::PathError& error, unsigned status);

//! The answer for a file above the text limit `limit` (413).
HttpResponse text_too_large(const TextRead& read, std::size_t limit);

//! 200 {"path":…,"content":…}.
HttpResponse path_content_reply(std::string_view path, std::string_view content);

//! The pool the routes run their file work on: the state's.
platform::BlockingPool& file_pool(const AppState& state);

//! The routes' file work: blocking jobs on the pool, nothing when one ended without a
//! result (it threw), so that the route answers with its own text.
using platform::kBackgroundTaskFailed;
using platform::try_run_blocking;

}  // namespace morvaine::api_gateway
