#pragma once
//! Whole-file reads and writes for arranging and checking a test's scratch files.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvaine::testing {

//! The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

//! Replaces `path` with `bytes`, creating the folders above it first.
void write_file(const std::filesystem::path& path, std::string_view bytes);

//! A completion handler for co_spawn that rethrows what the coroutine threw, so the
//! failure surfaces from the io_context's run() in the test's thread.
inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace morvaine::testing
