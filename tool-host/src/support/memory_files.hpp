#pragma once
//! File helpers shared by the memory store and the memory tool. All blocking.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/tool_host/memory_store.hpp"

namespace morvaine::tool_host {

//! A whole regular file read as UTF-8 text, or the error's text ("stream did not
//! contain valid UTF-8" for a file that is not UTF-8, `platform::kNotARegularFile` for
//! a FIFO or device, which is never waited on, the system's text otherwise).
using platform::read_utf8_file;

//! Appends one entry per file below `dir` (at any depth) with its virtual path
//! (`prefix` + the path below `dir`). Names in `skip` are skipped at the top level
//! only. Unreadable folders, entries and metadata are skipped; links to folders are
//! not descended into, which also keeps link cycles from looping.
void walk_memory_files(const std::filesystem::path& dir, const std::string& prefix,
                       const std::vector<std::string>& skip, std::string_view scope,
                       std::vector<MemoryEntry>& out);

//! The directory view's lines "{virtual path}\t{size}", entries in byte order of their
//! names at every level; folders give no line of their own. `skip` as above.
void memory_tree_listing(const std::filesystem::path& dir, const std::string& prefix,
                         const std::vector<std::string>& skip, std::vector<std::string>& out);

}  // namespace morvaine::tool_host
