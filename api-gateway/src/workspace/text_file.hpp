#pragma once
//! Whole text files read for a reply or handed to a language server.

#include <cstddef>
#include <filesystem>
#include <string>

#include "morvaine/platform/file_io.hpp"

namespace morvaine::api_gateway {

//! Text files larger than this are not read whole into a reply.
inline constexpr std::size_t kTextFileLimit = 64 * 1024 * 1024;

//! A whole file read as UTF-8 text, or why it could not be.
struct TextRead {
  enum class Fault { none, io, not_utf8, too_large };
  Fault fault = Fault::none;
  std::string text;  //!< the content, or the error's text
};

//! Reads a whole file as UTF-8, refusing one of more than `limit` bytes. Error texts:
//! the system's ("Is a directory (os error 21)"), "stream did not contain valid UTF-8",
//! or for a file that is too large, its size. Blocking; never waits for a writer (a
//! named pipe reads as empty).
TextRead read_text_file(const std::filesystem::path& file, std::size_t limit);
//! As above, for a file already open (opened below its root: see
//! morvaine/platform/confined_fs.hpp), which it takes over.
TextRead read_text_file(platform::UniqueFd file, std::size_t limit);

}  // namespace morvaine::api_gateway
