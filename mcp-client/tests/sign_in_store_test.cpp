// Sign-in storage over an in-memory store that can be told to fail: the failure texts
// and warnings, the binding to the server URL, the legacy migration and the renewal
// that connecting uses. The real keyring is in sign_in_keyring_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "morvaine/testing/memory_credential_store.hpp"
#include "morvaine/mcp/client.hpp"
#include "morvaine/mcp/connect.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/platform/base64.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/time.hpp"
#include "morvaine/testing/http_fixture.hpp"
#include "morvaine/testing/log_capture.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

using morvaine::testing::LogCapture;
using morvaine::testing::run_sync;

using testing::MemoryStore;

// Builds a fixed set that differs only in its access token, with no expiry and a client without a
// secret, so stored text and loaded sets can be compared exactly.
TokenSet sample(std::string access = "at") {
  return TokenSet{std::move(access), "rt", std::nullopt, "Bearer", {"cid", std::nullopt}, "https://as/token", {"s"}};
}

// Each test gets its own temporary directory and in-memory store. SignInStore shares the store
// through the shared_ptr, while the test seeds entries, injects failures and counts writes through
// `state_`.
class SignInStoreTest : public ::testing::Test {
 protected:
  // The legacy file sits under the temporary directory, never in the real home.
  std::filesystem::path legacy() const { return dir_.path() / ".morvaine" / "mcp-oauth.json"; }
  void write_legacy(const std::string& text) const {
    // The directory has to exist before the ofstream can create the file.
    std::filesystem::create_directories(legacy().parent_path());
    std::ofstream(legacy()) << text;
  }
  // Each call builds a fresh SignInStore over the same backing state, which stands for a new
  // process meeting an existing keychain.
  SignInStore make_store() { return SignInStore(store_, pool_, legacy()); }

  morvaine::testing::TempDir dir_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  // This binding must stay declared after `store_`, because members are initialised in declaration
  // order and it dereferences `store_`.
  MemoryStore::State& state_ = *store_->state;
  platform::BlockingPool pool_{2};
  // Only lines from the "morvaine_mcp_client::oauth" target are captured, and the tests compare
  // them exactly.
  LogCapture log_{"morvaine_mcp_client::oauth"};
};

TEST_F(SignInStoreTest, StoresOneEntryPerServerBoundToItsUrl) {
  auto store = make_store();
  ASSERT_TRUE(run_sync(store.save_sign_in("github", "https://gh/mcp", sample())));
  // The entry is keyed by server name and holds the set's JSON text; the URL goes into the
  // "server_url" attribute.
  EXPECT_EQ(state_.entries.at("github").secret, to_json_text(sample()));
  EXPECT_EQ(state_.entries.at("github").attributes, (CredentialAttributes{{"server_url", "https://gh/mcp"}}));

  EXPECT_EQ(run_sync(store.load_sign_in("github", "https://gh/mcp")), sample());
  // The same name configured for another URL (another workspace's server) gets nothing.
  EXPECT_FALSE(run_sync(store.load_sign_in("github", "https://attacker/mcp")));
  // Both the name and the recorded URL must match before a sign-in is handed out.
  EXPECT_FALSE(run_sync(store.load_sign_in("gitlab", "https://gh/mcp")));

  // A sign-in without a recorded URL (moved from the older file) is handed out as before.
  state_.entries["old"] = StoredCredential{to_json_text(sample("legacy")), {}};
  EXPECT_EQ(run_sync(store.load_sign_in("old", "https://anywhere/mcp"))->access_token, "legacy");

  ASSERT_TRUE(run_sync(store.delete_sign_in("github")));
  EXPECT_FALSE(state_.entries.contains("github"));
  // Deleting a sign-in that was never stored still succeeds.
  EXPECT_TRUE(run_sync(store.delete_sign_in("never-signed-in")));
  // None of these outcomes logs anything.
  EXPECT_TRUE(log_.lines().empty()) << log_.lines().front();
}

TEST_F(SignInStoreTest, StoreFailures) {
  auto store = make_store();
  state_.write_fails.insert("big");
  auto refused = run_sync(store.save_sign_in("big", "u", sample()));
  ASSERT_FALSE(refused);
  // A failed write surfaces as an io error with the store's own text after "could not save
  // credentials".
  EXPECT_EQ(refused.error().to_string(), "io error: could not save credentials: secret too long");

  state_.entries["broken"] = StoredCredential{R"({"token_type":"Bearer"})", {}};
  EXPECT_FALSE(run_sync(store.load_sign_in("broken", "u")));
  // An unreadable entry makes the load fail, but the entry is left in place rather than removed.
  EXPECT_TRUE(state_.entries.contains("broken"));
  state_.entries["garbage"] = StoredCredential{"{not json", {}};
  EXPECT_FALSE(run_sync(store.load_sign_in("garbage", "u")));

  state_.read_fails.insert("locked");
  EXPECT_FALSE(run_sync(store.load_sign_in("locked", "u")));

  state_.entries["stuck"] = StoredCredential{to_json_text(sample()), {}};
  state_.remove_fails.insert("stuck");
  auto stuck = run_sync(store.delete_sign_in("stuck"));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().to_string(), "io error: could not sign out: busy");

  // With no store at all, a load fails without an error result, a save reports "no OS keychain",
  // and a delete succeeds because there is nothing to remove.
  state_.unavailable = true;
  EXPECT_FALSE(run_sync(store.load_sign_in("any", "u")));
  auto no_store = run_sync(store.save_sign_in("any", "u", sample()));
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().to_string(), "io error: no OS keychain is available");
  EXPECT_TRUE(run_sync(store.delete_sign_in("any")));

  // Each failed load warns with the parser's message and position. The unavailable case warns once
  // for "any", even though both the load and the save met it.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "warning mcp oauth: stored credentials for broken are unreadable: missing field `access_token` at "
                "line 1 column 23",
                "warning mcp oauth: stored credentials for garbage are unreadable: key must be a string at line 1 "
                "column 2",
                "warning mcp oauth: could not read locked from the keychain: read refused",
                // The load looked quietly; the save needed the store. Said once.
                "warning mcp oauth: no keychain available for any: no session bus",
            }));
}

TEST_F(SignInStoreTest, WithoutAStoreTheWarningComesOnceAndOnlyWhenASignInIsNeeded) {
  // Two remote servers connect, one of them needs a sign-in; the other's connection
  // alone says nothing.
  state_.unavailable = true;
  // SignInStore is shared through shared_ptr because ConnectOptions holds it as `sign_ins`.
  auto store = std::make_shared<SignInStore>(store_, pool_, legacy());
  morvaine::testing::ScriptedHttpServer server;
  // The script answers /protected with 401, answers an initialize request with a minimal result,
  // and answers anything else with an empty 202.
  server.on_request([](const morvaine::testing::ReceivedRequest& request) {
    if (request.target == "/protected") return morvaine::testing::ScriptedReply::text(401, "sign in");
    if (request.body.find("\"initialize\"") != std::string::npos) {
      return morvaine::testing::ScriptedReply::json(
          200, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{},)"
               R"("serverInfo":{"name":"open","version":"1"}}})");
    }
    return morvaine::testing::ScriptedReply::text(202, "");
  });
  ConnectOptions options;
  options.sign_ins = store;
  auto connect = [&](std::string name, std::string path) {
    McpServerConfig config;
    config.url = server.url(path);
    return run_sync(McpClient::connect(std::move(name), std::move(config), std::nullopt, options));
  };
  ASSERT_TRUE(connect("open", "/open"));
  EXPECT_TRUE(log_.lines().empty()) << log_.lines().front();
  // Two refused connections and a failed save together produce a single warning below.
  for (int i = 0; i < 2; ++i) {
    auto refused = connect("protected", "/protected");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), McpError::Kind::AuthRequired);
  }
  EXPECT_FALSE(run_sync(store->save_sign_in("protected", "u", sample())));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"warning mcp oauth: no keychain available for protected: no session bus"});
}

TEST_F(SignInStoreTest, MigrationMovesTheLegacyFileOnceAndKeepsNewerEntries) {
  // Entry "b" is already stored with a newer set and a URL, and any write of "c" fails, so the
  // first migration can only partly succeed.
  write_legacy(R"({"tokens":{"a":{"access_token":"old-a"},"b":{"access_token":"old-b"},"c":{"access_token":"old-c"}}})");
  state_.entries["b"] = StoredCredential{to_json_text(sample("newer-b")), {{"server_url", "https://b"}}};
  state_.write_fails.insert("c");

  {
    auto store = make_store();
    // Loading an unrelated name is enough to run the migration; after it, "a" comes from the file.
    EXPECT_FALSE(run_sync(store.load_sign_in("x", "u")));
    EXPECT_EQ(run_sync(store.load_sign_in("a", "u"))->access_token, "old-a");
    // A sign-in already in the store is newer than the file: it stays.
    EXPECT_EQ(run_sync(store.load_sign_in("b", "https://b"))->access_token, "newer-b");
    // The store refused one sign-in: the file stays, and this object does not try again.
    EXPECT_TRUE(std::filesystem::exists(legacy()));
    // Because "c" could not be stored, the file is kept and one warning names its path.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"warning mcp oauth: keychain migration incomplete, keeping " +
                                                     legacy().string()});
    // The write count is taken here so the delete below can show that this store object does not
    // migrate again.
    const std::size_t writes = state_.writes;
    ASSERT_TRUE(run_sync(store.delete_sign_in("a")));
    EXPECT_EQ(state_.writes, writes);
  }

  // The next process tries again; once everything is in the store the file goes.
  state_.write_fails.clear();
  // A new store retries the migration now that writes succeed. "a" returns because the file still
  // holds it, "b" keeps its newer stored copy, and the file is removed. The info line reports 3
  // sign-ins.
  auto store = make_store();
  EXPECT_EQ(run_sync(store.load_sign_in("c", "u"))->access_token, "old-c");
  EXPECT_EQ(run_sync(store.load_sign_in("b", "https://b"))->access_token, "newer-b");
  EXPECT_EQ(run_sync(store.load_sign_in("a", "u"))->access_token, "old-a");
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_EQ(log_.lines().back(), "info mcp oauth: moved 3 sign-in(s) into the OS keychain");
}

TEST_F(SignInStoreTest, MigrationOfEmptyAndUnreadableFiles) {
  // An empty file is removed on the first operation, even a delete, and nothing is logged.
  for (const std::string text : {"{}", R"({"tokens":{}})"}) {
    write_legacy(text);
    auto store = make_store();
    EXPECT_TRUE(run_sync(store.delete_sign_in("x")));
    EXPECT_FALSE(std::filesystem::exists(legacy())) << text;
  }
  // A file that does not read is kept: it may be the only copy of those sign-ins.
  write_legacy(R"({"tokens":{"a":{"token_type":"x"}}})");
  auto store = make_store();
  EXPECT_FALSE(run_sync(store.load_sign_in("a", "u")));
  EXPECT_TRUE(std::filesystem::exists(legacy()));
  EXPECT_TRUE(state_.entries.empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST(LegacyTokenFilePath, HomeThenUserProfileThenCurrentDirectory) {
  morvaine::testing::ScopedEnv env("HOME", "/home/u");
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(legacy_token_file_path(), std::filesystem::path("/home/u/.morvaine/mcp-oauth.json"));
  // A HOME holding a byte that is not valid UTF-8 is passed over in favour of USERPROFILE.
  env.set("HOME", "/home/\xFF");
  EXPECT_EQ(legacy_token_file_path(), std::filesystem::path("/profile/.morvaine/mcp-oauth.json"));
  env.set("HOME", nullptr);
  env.set("USERPROFILE", nullptr);
  // With neither variable set, the path is relative to the current directory.
  EXPECT_EQ(legacy_token_file_path(), std::filesystem::path(".morvaine/mcp-oauth.json"));
}

// The clock is pinned at 1,000,000, and `due` sets expires_at to 1,000,030, inside the 60-second
// window, so load_for_connect tries to refresh.
class RenewalTest : public SignInStoreTest {
 protected:
  //! A stored sign-in that expires in 30 seconds, refreshed at the scripted server.
  TokenSet due(std::optional<std::string> refresh_token, std::optional<std::string> secret = std::nullopt) {
    // The token endpoint is the scripted server's /token, so each refresh request can be
    // inspected.
    return TokenSet{"old-at", std::move(refresh_token), 1'000'030, "Bearer", {"cid", std::move(secret)},
                    token_server_.url("/token"), {"a", "b"}};
  }

  morvaine::testing::ScriptedHttpServer token_server_;
  platform::ScopedUtcClock clock_{[] { return platform::UtcTime(std::chrono::seconds(1'000'000)); }};
};

TEST_F(RenewalTest, RenewsWhatIsAboutToExpireAndStoresIt) {
  auto store = make_store();
  ASSERT_TRUE(run_sync(store.save_sign_in("srv", "https://srv/mcp", due("rt", "sec"))));
  token_server_.enqueue(morvaine::testing::ScriptedReply::json(200, R"({"access_token":"new-at","expires_in":3600})"));

  auto renewed = run_sync(store.load_for_connect("srv", "https://srv/mcp"));
  ASSERT_TRUE(renewed);
  // The reply has no refresh token, so "rt" is kept, and the new expiry is 1,000,000 + 3600 =
  // 1,003,600; the client and scopes come from the stored set.
  EXPECT_EQ(*renewed, (TokenSet{"new-at", "rt", 1'003'600, "Bearer", {"cid", "sec"}, token_server_.url("/token"),
                                {"a", "b"}}));
  // The renewed set replaces the stored one.
  EXPECT_EQ(run_sync(store.load_sign_in("srv", "https://srv/mcp")), renewed);
  ASSERT_EQ(token_server_.requests().size(), 1u);
  // With a stored secret and no auth method, the secret goes in the form body next to the client
  // id.
  EXPECT_EQ(token_server_.requests()[0].body, "grant_type=refresh_token&refresh_token=rt&client_id=cid&client_secret=sec");

  // Not due: used as stored, nothing sent.
  EXPECT_EQ(run_sync(store.load_for_connect("srv", "https://srv/mcp")), renewed);
  EXPECT_EQ(token_server_.requests().size(), 1u);
}

TEST_F(RenewalTest, AClientThatAuthenticatesWithBasicRenewsWithTheHeader) {
  auto store = make_store();
  TokenSet tokens = due("rt", "sec");
  // client_secret_basic moves the secret out of the body and into an Authorization header carrying
  // base64 of "cid:sec".
  tokens.client.token_endpoint_auth_method = "client_secret_basic";
  ASSERT_TRUE(run_sync(store.save_sign_in("srv", "u", tokens)));
  token_server_.enqueue(morvaine::testing::ScriptedReply::json(200, R"({"access_token":"new-at"})"));
  auto renewed = run_sync(store.load_for_connect("srv", "u"));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->client, tokens.client);
  ASSERT_EQ(token_server_.requests().size(), 1u);
  EXPECT_EQ(token_server_.requests()[0].header("authorization"), "Basic " + platform::base64_encode("cid:sec"));
  EXPECT_EQ(token_server_.requests()[0].body, "grant_type=refresh_token&refresh_token=rt&client_id=cid");
  // The way to authenticate is kept with the sign-in.
  EXPECT_EQ(run_sync(store.load_sign_in("srv", "u"))->client.token_endpoint_auth_method, "client_secret_basic");
}

TEST_F(RenewalTest, AFailedRenewalLeavesNoSignInForThisConnection) {
  auto store = make_store();
  // Without a refresh token nothing is sent, and the connection gets no sign-in.
  ASSERT_TRUE(run_sync(store.save_sign_in("no-rt", "u", due(std::nullopt))));
  EXPECT_FALSE(run_sync(store.load_for_connect("no-rt", "u")));
  EXPECT_TRUE(token_server_.requests().empty());

  ASSERT_TRUE(run_sync(store.save_sign_in("refused", "u", due("rt"))));
  token_server_.enqueue(morvaine::testing::ScriptedReply::json(400, R"({"error":"invalid_grant"})"));
  EXPECT_FALSE(run_sync(store.load_for_connect("refused", "u")));
  // A refused refresh leaves the stored set unchanged, so a later sign-in or retry still has the
  // old tokens.
  EXPECT_EQ(run_sync(store.load_sign_in("refused", "u")), due("rt"));
  EXPECT_EQ(token_server_.requests().at(0).body, "grant_type=refresh_token&refresh_token=rt&client_id=cid");

  // Each failure logs one warning with its cause; the refused case includes the endpoint's status
  // and body.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "warning mcp oauth: refresh failed for no-rt: invalid config: no refresh token; re-authorization "
                "required",
                R"(warning mcp oauth: refresh failed for refused: transport error: token endpoint: http 400 Bad Request: {"error":"invalid_grant"})",
            }));
}

}  // namespace
}  // namespace morvaine::mcp
