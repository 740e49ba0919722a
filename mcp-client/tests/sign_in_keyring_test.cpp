// Sign-in storage in a real gnome-keyring on a private session bus.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvaine/testing/keyring_session.hpp"
#include "morvaine/mcp/sign_in_store.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::mcp {
namespace {

using morvaine::testing::run_sync;

//! Runs a shell command of the test keyring's session and returns its standard output.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

//! How many keyring items carry this service and account, whatever their schema.
std::size_t items_of(std::string_view service, std::string_view account) {
  const std::string listing = shell("secret-tool search --all service '" + std::string(service) + "' account '" +
                                    std::string(account) + "' 2>&1");
  std::size_t count = 0;
  for (std::size_t at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1)) ++count;
  if (listing.starts_with("[")) ++count;
  return count;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { morvaine::testing::KeyringSession::ensure(); }
};

TEST_F(KeyringTest, EntriesReadWriteReplaceAndRemove) {
  auto store = secret_service_store();
  auto entry = store->open_entry("morvaine-test", "entry-ops");
  ASSERT_TRUE(entry) << entry.error().text;
  auto& e = **entry;

  auto missing = e.read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::not_found);

  const std::string secret = R"({"access_token":"a\u00e9","x":"line\nbreak"})";
  ASSERT_TRUE(e.write(secret, {{"server_url", "https://one/mcp"}}));
  ASSERT_TRUE(e.write(secret + " ", {{"server_url", "https://two/mcp"}}));
  auto read = e.read();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->secret, secret + " ");
  EXPECT_EQ(read->attributes, (CredentialAttributes{{"server_url", "https://two/mcp"}}));
  // Replacing the URL leaves one item, not one per URL.
  EXPECT_EQ(items_of("morvaine-test", "entry-ops"), 1u);

  ASSERT_TRUE(e.write("plain", {}));
  read = e.read();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->attributes.empty());
  EXPECT_EQ(items_of("morvaine-test", "entry-ops"), 1u);

  ASSERT_TRUE(e.remove());
  auto gone = e.remove();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CredentialError::Kind::not_found);
  EXPECT_EQ(items_of("morvaine-test", "entry-ops"), 0u);
}

TEST_F(KeyringTest, SignInsSurviveTheStoreObjectAndStayBoundToTheirUrl) {
  morvaine::testing::TempDir dir;
  platform::BlockingPool pool(2);
  const std::filesystem::path legacy = dir.path() / "mcp-oauth.json";
  const TokenSet tokens{"at", "rt", 1700000000, "Bearer", {"cid", "secret"}, "https://as/token", {"a"}};
  {
    SignInStore store(secret_service_store(), pool, legacy);
    ASSERT_TRUE(run_sync(store.save_sign_in("keyring-srv", "https://srv/mcp", tokens)));
  }
  // A newer process reads it back; the legacy file brings an older copy of the same
  // server and one of another server.
  std::ofstream(legacy) << R"({"tokens":{"keyring-srv":{"access_token":"stale"},"keyring-legacy":{"access_token":"moved"}}})";
  SignInStore store(secret_service_store(), pool, legacy);
  EXPECT_EQ(run_sync(store.load_sign_in("keyring-srv", "https://srv/mcp")), tokens);
  EXPECT_FALSE(run_sync(store.load_sign_in("keyring-srv", "https://other/mcp")));
  EXPECT_EQ(run_sync(store.load_sign_in("keyring-legacy", "https://any/mcp"))->access_token, "moved");
  EXPECT_FALSE(std::filesystem::exists(legacy));

  ASSERT_TRUE(run_sync(store.delete_sign_in("keyring-srv")));
  ASSERT_TRUE(run_sync(store.delete_sign_in("keyring-legacy")));
  EXPECT_FALSE(run_sync(store.load_sign_in("keyring-srv", "https://srv/mcp")));
  EXPECT_TRUE(run_sync(store.delete_sign_in("keyring-srv")));
}

// The cases below need a process of their own: libsecret keeps the first bus it
// reaches for the rest of the process.
TEST(KeyringUnavailable, NoSessionBusOrALockedKeyring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvaine-test-bus", 1);
        auto entry = secret_service_store()->open_entry(kSignInService, "x");
        std::fprintf(stderr, "%s\n", entry ? "opened" : entry.error().text.c_str());
        std::_Exit(!entry && entry.error().kind == CredentialError::Kind::unavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "cannot reach the Secret Service");

  EXPECT_EXIT(
      {
        morvaine::testing::KeyringSession::ensure();
        const std::string locked = shell(
            "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
            "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" 2>&1");
        std::fprintf(stderr, "lock: %s\n", locked.c_str());
        auto entry = secret_service_store()->open_entry(kSignInService, "x");
        std::fprintf(stderr, "%s\n", entry ? "opened" : entry.error().text.c_str());
        std::_Exit(!entry && entry.error().kind == CredentialError::Kind::unavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "the default keyring is locked");
}

//! Whether entries, sign-ins saved and sign-ins read all fail the way they do without a
//! keyring, in a process whose libsecret cannot be loaded; prints the entries' texts.
bool fails_as_without_a_keyring() {
  bool expected = true;
  // The second entry gets the first one's outcome.
  for (int i = 0; i < 2; ++i) {
    auto entry = secret_service_store()->open_entry(kSignInService, "x");
    if (entry) {
      expected = false;
      continue;
    }
    std::fprintf(stderr, "%s\n", entry.error().text.c_str());
    expected = expected && entry.error().kind == CredentialError::Kind::unavailable;
  }
  morvaine::testing::TempDir dir;
  platform::BlockingPool pool(1);
  SignInStore store(secret_service_store(), pool, dir.path() / "mcp-oauth.json");
  const TokenSet tokens{"at", "rt", 1700000000, "Bearer", {"cid", "secret"}, "https://as/token", {"a"}};
  auto saved = run_sync(store.save_sign_in("srv", "https://srv/mcp", tokens));
  expected = expected && !saved && saved.error().to_string().find("no OS keychain") != std::string::npos;
  return expected && !run_sync(store.load_sign_in("srv", "https://srv/mcp"));
}

// A process of its own for each case: libsecret is loaded, or not, once per process.
TEST(KeyringUnavailable, ALibsecretThatCannotBeLoadedMakesTheStoreUnavailableWithTheLoadersText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* library;
    const char* text;
  };
  const Case cases[] = {
      {"libmorvaine-no-such-secret.so.0",
       "libsecret could not be loaded: libmorvaine-no-such-secret.so.0: cannot open shared object file"},
      // Loads, but is not libsecret.
      {"libc.so.6", "libsecret lacks secret_service_get_sync: .*undefined symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EXIT(
        {
          detail::set_secret_library(c.library);
          std::_Exit(fails_as_without_a_keyring() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.text);
  }
}

}  // namespace
}  // namespace morvaine::mcp
