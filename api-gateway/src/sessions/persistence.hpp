#pragma once
//! Sessions on disk: one JSON file per session in the state directory's `sessions`
//! folder, written when a session's run ends and read back at start-up so a session can
//! be continued after a restart.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/ids.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

//! `$MORVAINE_STATE_DIR/sessions`, else `$HOME/.morvaine/sessions`, else
//! `./.morvaine/sessions`. Read anew on every call; never fails.
std::filesystem::path sessions_dir();

//! The class whose model id equals `text` exactly; class 0 for no text or any other text.
model_client::ModelClass parse_model_class(std::optional<std::string_view> text);

//! Writes the file of session `id` when its transcript is not empty. Every failure is
//! logged and swallowed.
boost::asio::awaitable<void> persist_session(std::shared_ptr<AppState> state, platform::Uuid id);

//! Every readable session file of `sessions_dir()` as an entry; files that cannot be
//! read are skipped silently.
AppState::Sessions restore_sessions();

}  // namespace morvaine::api_gateway
