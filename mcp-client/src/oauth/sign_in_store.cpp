/*
 * Keeps OAuth sign-ins for MCP servers in an OS credential store, one entry per server under
 * kSignInService. Every blocking load, save or delete first passes a once-only guard that moves
 * sign-ins out of a legacy JSON file, then opens the server's entry through sign_in_entry, which
 * also remembers whether the store could not be opened. The awaitable wrappers run those blocking
 * calls on the blocking pool. load_for_connect adds a refresh at the token endpoint for sets close
 * to expiry and saves the renewed set back. The missing-store reason and the once-only warning
 * flag are shared state guarded by one mutex.
 */
#include "morvaine/mcp/sign_in_store.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "morvaine/platform/env.hpp"
#include "morvaine/platform/log.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::mcp {

namespace {

spdlog::logger& logger() { return platform::log::get("morvaine_mcp_client::oauth"); }

// Binary mode keeps the bytes unchanged; a file that cannot be opened or a stream left bad gives
// nothing rather than partial text.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

// With neither HOME nor USERPROFILE set, value_or("") makes the path relative,
// ".morvaine/mcp-oauth.json", resolved against the working directory.
std::filesystem::path legacy_token_file_path() {
  auto home = platform::env_text("HOME");
  if (!home) home = platform::env_text("USERPROFILE");
  return std::filesystem::path(home.value_or("")) / ".morvaine" / "mcp-oauth.json";
}

// The pool is held by reference, so it must outlive this object and every wrapper call still
// running on it.
SignInStore::SignInStore(std::shared_ptr<CredentialStore> store, platform::BlockingPool& pool,
                         std::filesystem::path legacy_file)
    : store_(std::move(store)), pool_(pool), legacy_file_(std::move(legacy_file)) {}

void SignInStore::pass_migration_guard() {
  // call_once runs the migration at most once per SignInStore; pool threads that arrive together
  // wait until the first one finishes.
  std::call_once(migrated_, [this] { migrate_legacy_sign_ins(); });
}

// A failed open stores its reason in missing_store_ for a later sign_in_needed, and a successful
// one clears it. With quiet set, nothing is logged now and the caller just gets nullptr.
std::unique_ptr<CredentialEntry> SignInStore::sign_in_entry(const std::string& server, bool quiet) {
  auto entry = store_->open_entry(kSignInService, server);
  {
    std::lock_guard lock(missing_mutex_);
    if (entry) {
      missing_store_.reset();
    } else {
      missing_store_ = entry.error().text;
    }
  }
  if (!entry) {
    if (!quiet) warn_no_store(server, entry.error().text);
    return nullptr;
  }
  return std::move(*entry);
}

void SignInStore::warn_no_store(const std::string& server, const std::string& reason) {
  {
    std::lock_guard lock(missing_mutex_);
    // The flag is tested and set under the lock, so two threads cannot both log. The log call
    // itself runs after the lock is released.
    if (warned_missing_) return;
    warned_missing_ = true;
  }
  logger().warn("mcp oauth: no keychain available for {}: {}", server, reason);
}

// Warns only when the last attempt to open the store failed. The reason is copied under the lock
// so warn_no_store can take the lock again without deadlock.
void SignInStore::sign_in_needed(const std::string& server) {
  std::optional<std::string> reason;
  {
    std::lock_guard lock(missing_mutex_);
    reason = missing_store_;
  }
  if (reason) warn_no_store(server, *reason);
}

// A server counts as moved when its entry was written or already held a sign-in. The file is
// deleted only when every server counts as moved. Example: with three servers and one store that
// cannot be opened, moved is 2 of 3, so the file stays and a warning names it. An empty tokens map
// gives 0 == 0, so the file is removed with no info line.
void SignInStore::migrate_legacy_sign_ins() {
  std::error_code ec;
  // exists with an error_code does not throw; an error reads as no file.
  if (!std::filesystem::exists(legacy_file_, ec)) return;
  // A file that cannot be read or parsed is left as it is: it may be the user's only
  // copy of those sign-ins.
  const auto text = read_whole_file(legacy_file_);
  if (!text) return;
  const auto file = read_token_file(*text);
  if (!file) return;

  std::size_t moved = 0;
  for (const auto& [server, tokens] : file->tokens) {
    auto entry = sign_in_entry(server);
    if (!entry) continue;
    // A sign-in already in the store is newer than the file: keep it, and count the
    // file's copy as moved so the file can go.
    auto existing = entry->read();
    if (existing) {
      ++moved;
      continue;
    }
    // Any read error other than not_found leaves this server unmoved, so an entry whose state is
    // unknown is never overwritten and the file is kept.
    if (existing.error().kind != CredentialError::Kind::not_found) continue;
    // Written with no attributes, so the migrated sign-in is bound to no server URL and load
    // accepts it for any URL.
    if (entry->write(to_json_text(tokens), {})) ++moved;
  }
  const std::size_t total = file->tokens.size();
  if (moved == total) {
    // A failed removal is swallowed through ec. A later SignInStore then migrates again, and each
    // entry now counts as moved because it already exists.
    std::filesystem::remove(legacy_file_, ec);
    if (total > 0) logger().info("mcp oauth: moved {} sign-in(s) into the OS keychain", moved);
  } else {
    logger().warn("mcp oauth: keychain migration incomplete, keeping {}", legacy_file_.string());
  }
}

std::optional<TokenSet> SignInStore::load_sign_in_blocking(const std::string& server, const std::string& server_url) {
  pass_migration_guard();
  // Every remote server is looked up when it connects, most need no sign-in: a missing
  // store is told of once a server asks for one.
  auto entry = sign_in_entry(server, /*quiet=*/true);
  if (!entry) return std::nullopt;
  // not_found is the ordinary never-signed-in case and is not logged; other read errors are.
  auto stored = entry->read();
  if (!stored) {
    if (stored.error().kind != CredentialError::Kind::not_found) {
      logger().warn("mcp oauth: could not read {} from the keychain: {}", server, stored.error().text);
    }
    return std::nullopt;
  }
  auto tokens = read_token_set(stored->secret);
  if (!tokens) {
    logger().warn("mcp oauth: stored credentials for {} are unreadable: {}", server, tokens.error().to_string());
    return std::nullopt;
  }
  const auto bound = stored->attributes.find(std::string(kServerUrlAttribute));
  // Sets saved by save_sign_in carry the URL they were issued for. If the server's URL has
  // changed, that set is not handed out. Entries without the attribute are accepted.
  if (bound != stored->attributes.end() && bound->second != server_url) {
    logger().debug("mcp oauth: the stored sign-in of {} was made for another server URL", server);
    return std::nullopt;
  }
  return std::move(*tokens);
}

McpResult<void> SignInStore::save_sign_in_blocking(const std::string& server, const std::string& server_url,
                                                   const TokenSet& tokens) {
  pass_migration_guard();
  const std::string text = to_json_text(tokens);
  // Not quiet: a missing store is warned about once and reported as an io error.
  auto entry = sign_in_entry(server);
  if (!entry) return McpError::io("no OS keychain is available");
  auto written = entry->write(text, {{std::string(kServerUrlAttribute), server_url}});
  if (!written) return McpError::io("could not save credentials: " + written.error().text);
  return {};
}

McpResult<void> SignInStore::delete_sign_in_blocking(const std::string& server) {
  pass_migration_guard();
  auto entry = sign_in_entry(server);
  // Sign-out with no store, or with no entry (not_found), succeeds, so deleting twice is not an
  // error.
  if (!entry) return {};
  auto removed = entry->remove();
  if (!removed && removed.error().kind != CredentialError::Kind::not_found) {
    return McpError::io("could not sign out: " + removed.error().text);
  }
  return {};
}

boost::asio::awaitable<std::optional<TokenSet>> SignInStore::load_sign_in(std::string server,
                                                                          std::string server_url) {
  // The strings are moved into the lambda so they live as long as the pool job. this is captured,
  // so the SignInStore must outlive the await.
  auto work = [this, server = std::move(server), server_url = std::move(server_url)] {
    return load_sign_in_blocking(server, server_url);
  };
  co_return co_await platform::run_blocking(pool_, std::move(work));
}

boost::asio::awaitable<McpResult<void>> SignInStore::save_sign_in(std::string server, std::string server_url,
                                                                  TokenSet tokens) {
  auto work = [this, server = std::move(server), server_url = std::move(server_url), tokens = std::move(tokens)] {
    return save_sign_in_blocking(server, server_url, tokens);
  };
  co_return co_await platform::run_blocking(pool_, std::move(work));
}

boost::asio::awaitable<McpResult<void>> SignInStore::delete_sign_in(std::string server) {
  auto work = [this, server = std::move(server)] { return delete_sign_in_blocking(server); };
  co_return co_await platform::run_blocking(pool_, std::move(work));
}

boost::asio::awaitable<std::optional<TokenSet>> SignInStore::load_for_connect(std::string server,
                                                                              std::string server_url,
                                                                              OAuthOptions options) {
  auto stored = co_await load_sign_in(server, server_url);
  // A set with no expiry, or one more than 60 seconds from expiry, is returned unchanged without
  // any network call.
  if (!stored || !TokenSet::expires_soon(*stored)) co_return stored;

  // With no refresh token, the expiring set is dropped and the caller must sign in again. The
  // McpError is built only to produce its log text.
  if (!stored->refresh_token) {
    logger().warn("mcp oauth: refresh failed for {}: {}", server,
                  McpError::invalid_config("no refresh token; re-authorization required").to_string());
    co_return std::nullopt;
  }
  // client_secret is added here; exchange_token moves it into a Basic header when the client uses
  // client_secret_basic.
  TokenForm form = {{"grant_type", "refresh_token"},
                    {"refresh_token", *stored->refresh_token},
                    {"client_id", stored->client.client_id}};
  if (stored->client.client_secret) form.emplace_back("client_secret", *stored->client.client_secret);
  auto exchanging = exchange_token(stored->token_endpoint, std::move(form), stored->client, options);
  auto reply = co_await std::move(exchanging);
  if (!reply) {
    logger().warn("mcp oauth: refresh failed for {}: {}", server, reply.error().to_string());
    co_return std::nullopt;
  }
  // from_response keeps the old refresh token when the reply has none, and carries client,
  // endpoint and scopes over unchanged.
  auto renewed = TokenSet::from_response(*reply, stored->refresh_token, stored->client, stored->token_endpoint,
                                         stored->scopes);
  // The renewed token is used even when it cannot be stored; the store warns itself.
  auto saved = co_await save_sign_in(std::move(server), std::move(server_url), renewed);
  (void)saved;
  co_return renewed;
}

}  // namespace morvaine::mcp
