#pragma once
// The session file: its exact text, the durable write, and its two readings (the whole
// file, and the check that start-up makes without keeping the transcript).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/orchestrator/session_store.hpp"
#include "morvaine/platform/ids.hpp"

namespace morvaine::orchestrator::detail {

//! The content of one session file.
struct StoredSession {
  platform::Uuid id{};
  SessionSetup setup;
  std::vector<model_client::ChatMessage> transcript;
  //! The root as the file writes it; `setup.root` is made from it by the caller (the
  //! restore shares one per root).
  std::string root;
  //! Whether the transcript holds a message; set by both readings of it.
  bool has_messages = false;
};

//! The name the daemon gives the file of session `id`.
std::string session_file_name(const platform::Uuid& id);

//! The session the file at `path` holds, transcript included, read through `buffer`;
//! nothing when the file cannot be read, is not a regular file, is not valid UTF-8 or
//! does not read as a session.
std::optional<StoredSession> read_session_file(const std::filesystem::path& path, std::string& buffer);

//! The session the text of a file holds, every member checked as `read_session_file`
//! checks it but the transcript not kept (`has_messages` tells whether it holds any).
std::optional<StoredSession> check_session_file(std::string_view text);

}  // namespace morvaine::orchestrator::detail
