#pragma once
//! Whole-file reads of the language-server tools.

#include <filesystem>
#include <optional>
#include <string>

namespace morvaine::api_gateway {

struct ReadText {
  std::optional<std::string> text;
  //! When `text` is absent: "{system message} (os error {n})", or "stream did not
  //! contain valid UTF-8".
  std::string error;
};

//! A file's whole content as UTF-8 text. Blocking.
ReadText read_text_file(const std::filesystem::path& file);

}  // namespace morvaine::api_gateway
