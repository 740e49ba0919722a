#pragma once
//! The stored OAuth sign-in of each MCP server, one credential-store entry per server
//! name (the key under "mcpServers"; servers of one name in different workspace roots
//! share it). The entry's secret is the `TokenSet` as compact JSON; beside it the entry
//! records the server URL the sign-in was made for, and a sign-in is handed out only
//! for that URL, so a configuration that reuses a signed-in server's name for another
//! URL never receives its token. Sign-ins moved from the older per-user file carry no
//! URL and are handed out for any URL until their next save records one.
//!
//! The older file (`~/.morvaine/mcp-oauth.json`, tokens in the clear) is moved into the
//! store once, before the first load, save or delete of the object: entries that exist
//! already are kept, and the file is deleted once every sign-in in it is in the store.
//!
//! Without a credential store, the warning "mcp oauth: no keychain available for {}: {}"
//! comes once per `SignInStore`, and only when a sign-in is needed: a save, a delete,
//! a migration, or a server that asked for a sign-in (`sign_in_needed`). Connecting a
//! server that needs no sign-in looks for one quietly.
//!
//! The daemon keeps one `SignInStore` for the process. Store calls block; the
//! operations run them on the blocking pool. Nothing is cached: every load reads the
//! store. Messages go to the target "morvaine_mcp_client::oauth".

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "morvaine/mcp/credential_store.hpp"
#include "morvaine/mcp/error.hpp"
#include "morvaine/mcp/oauth.hpp"
#include "morvaine/mcp/tokens.hpp"

namespace morvaine::platform {
class BlockingPool;
}

namespace morvaine::mcp {

//! The credential store's service name of every sign-in.
inline constexpr std::string_view kSignInService = "morvaine-orchestratord-mcp";

//! `mcp-oauth.json` in the `.morvaine` directory of `HOME`, else `USERPROFILE` (a value
//! that is not valid UTF-8 counts as unset), else of the current directory.
std::filesystem::path legacy_token_file_path();

class SignInStore {
 public:
  SignInStore(std::shared_ptr<CredentialStore> store, platform::BlockingPool& pool,
              std::filesystem::path legacy_file = legacy_token_file_path());
  SignInStore(const SignInStore&) = delete;
  SignInStore& operator=(const SignInStore&) = delete;

  //! The sign-in of `server` made for `server_url` (or moved without a URL); none when
  //! there is none, it was made for another URL, or the store fails (a warning; none
  //! when there is no store at all). Cancellation: ignored while the store works (on the
  //! blocking pool, where it cannot be interrupted); the caller's next wait sees it. So
  //! for `save_sign_in` and `delete_sign_in`.
  boost::asio::awaitable<std::optional<TokenSet>> load_sign_in(std::string server, std::string server_url);
  //! Stores the sign-in of `server` for `server_url`, replacing the entry. Io variant:
  //! "no OS keychain is available", "could not save credentials: {}".
  boost::asio::awaitable<McpResult<void>> save_sign_in(std::string server, std::string server_url, TokenSet tokens);
  //! Success also when there was no sign-in or no store. Io variant "could not sign out: {}".
  boost::asio::awaitable<McpResult<void>> delete_sign_in(std::string server);

  //! What connecting a remote server sends: the stored sign-in, renewed first when it
  //! expires within 60 seconds (a refresh-token grant at its token endpoint; the renewed
  //! set is stored, and a failure to store it is ignored). A failed renewal is the
  //! warning "mcp oauth: refresh failed for {}: {}" and no sign-in; the stored entry
  //! stays as it was. Cancellation: while the store works, as `load_sign_in`; during the
  //! renewal's request, throws `operation_aborted` and the stored entry stays as it was.
  //! A renewed set that has arrived is always stored first.
  boost::asio::awaitable<std::optional<TokenSet>> load_for_connect(std::string server, std::string server_url,
                                                                   OAuthOptions options = {});

  //! Says that `server` asked for a sign-in: when the last look for a sign-in found no
  //! credential store, that is warned about (once per object). Does not block.
  void sign_in_needed(const std::string& server);

  // The same operations on the calling thread, which they block.
  std::optional<TokenSet> load_sign_in_blocking(const std::string& server, const std::string& server_url);
  McpResult<void> save_sign_in_blocking(const std::string& server, const std::string& server_url,
                                        const TokenSet& tokens);
  McpResult<void> delete_sign_in_blocking(const std::string& server);

 private:
  //! Runs the migration the first time; later callers (and those that arrive while it
  //! runs) pass once it has finished, whatever its outcome.
  void pass_migration_guard();
  void migrate_legacy_sign_ins();
  //! The entry of `server`; none without a store, which is warned about unless `quiet`.
  std::unique_ptr<CredentialEntry> sign_in_entry(const std::string& server, bool quiet = false);
  //! The "no keychain available" warning, the first time only.
  void warn_no_store(const std::string& server, const std::string& reason);

  std::shared_ptr<CredentialStore> store_;
  platform::BlockingPool& pool_;
  std::filesystem::path legacy_file_;
  std::once_flag migrated_;
  std::mutex missing_mutex_;
  //! Why the last attempt to open an entry found no store; none once one opened.
  std::optional<std::string> missing_store_;
  bool warned_missing_ = false;
};

}  // namespace morvaine::mcp
