#pragma once
//! File helpers shared by the memory store and the memory tool. All blocking. Every note
//! and folder is opened below its scope folder (see platform/confined_fs.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/tool_host/memory_store.hpp"

namespace morvaine::tool_host {

//! A note read whole as UTF-8 text, or why it could not be: "stream did not contain
//! valid UTF-8" for a note that is not UTF-8, `platform::kNotARegularFile` for a FIFO or
//! device (never waited on), the system's text otherwise; `escapes` for a link that
//! leads out of the scope folder.
struct NoteRead {
  std::optional<std::string> text;
  std::string error;
  bool escapes = false;
};
NoteRead read_note(const ResolvedMemoryPath& note);

//! Appends one entry per file below the scope folder `dir` (at any depth) with its
//! virtual path (`prefix` + the path below `dir`). Names in `skip` are skipped at the
//! top level only. Unreadable folders, entries and metadata are skipped; links to
//! folders are not descended into (which also keeps link cycles from looping), and a
//! link to a file is listed only when it stays inside the folder.
void walk_memory_files(const std::filesystem::path& dir, const std::string& prefix,
                       const std::vector<std::string>& skip, std::string_view scope,
                       std::vector<MemoryEntry>& out);

//! The directory view's lines "{virtual path}\t{size}" of the folder `folder` names,
//! entries in byte order of their names at every level; folders give no line of their
//! own. `skip` and links as above.
void memory_tree_listing(const ResolvedMemoryPath& folder, const std::string& prefix,
                         const std::vector<std::string>& skip, std::vector<std::string>& out);

}  // namespace morvaine::tool_host
