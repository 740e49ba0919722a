/*
 * Fakes a credential store in memory so sign-in tests can choose, per account, which reads, writes
 * and removals fail. open_entry checks the service name and the unavailable flag, then hands out
 * an Entry holding the shared State and one account name. Each Entry operation locks that State's
 * mutex and consults the per-account failure sets before touching the entries map. Because State
 * is held by shared_ptr, entries see and change the same data as the test, and stay usable after
 * the store itself is gone.
 */
#pragma once
// A credential store in memory for the sign-in tests, with failures chosen per account.
// Header-only: only tests that link morvaine::mcp include it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "morvaine/mcp/credential_store.hpp"
#include "morvaine/mcp/sign_in_store.hpp"

namespace morvaine::mcp::testing {

//! A credential store in memory. Failures are chosen per account.
class MemoryStore final : public CredentialStore {
 public:
  // Shared by the store and every Entry it opens: a test sets the flag and failure sets here, then
  // inspects entries and writes afterwards, always under mutex.
  struct State {
    std::mutex mutex;
    std::map<std::string, StoredCredential> entries;  // by account
    bool unavailable = false;
    std::set<std::string> read_fails, write_fails, remove_fails;
    // Counts successful writes only; a write refused through write_fails leaves it unchanged.
    std::size_t writes = 0;
  };

  CredentialResult<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                                std::string_view account) override {
    // A different service fails the test non-fatally but still goes on to open the entry.
    EXPECT_EQ(service, kSignInService);
    std::lock_guard lock(state->mutex);
    if (state->unavailable) return CredentialError{CredentialError::Kind::unavailable, "no session bus"};
    return std::make_unique<Entry>(state, std::string(account));
  }

  std::shared_ptr<State> state = std::make_shared<State>();

 private:
  class Entry final : public CredentialEntry {
   public:
    Entry(std::shared_ptr<State> state, std::string account) : state_(std::move(state)), account_(std::move(account)) {}
    CredentialResult<StoredCredential> read() override {
      std::lock_guard lock(state_->mutex);
      // A read failure set for the account wins even when a credential is stored; otherwise a
      // missing account gives not_found.
      if (state_->read_fails.contains(account_)) return CredentialError{CredentialError::Kind::failed, "read refused"};
      const auto it = state_->entries.find(account_);
      if (it == state_->entries.end()) return CredentialError{CredentialError::Kind::not_found, "none"};
      return it->second;
    }
    CredentialResult<void> write(std::string_view secret, const CredentialAttributes& attributes) override {
      std::lock_guard lock(state_->mutex);
      if (state_->write_fails.contains(account_)) {
        return CredentialError{CredentialError::Kind::failed, "secret too long"};
      }
      ++state_->writes;
      // Overwrites any earlier credential stored for the same account.
      state_->entries[account_] = StoredCredential{std::string(secret), attributes};
      return {};
    }
    CredentialResult<void> remove() override {
      std::lock_guard lock(state_->mutex);
      if (state_->remove_fails.contains(account_)) return CredentialError{CredentialError::Kind::failed, "busy"};
      // Removing an account that holds nothing reports not_found, so a second remove of the same
      // account fails.
      if (state_->entries.erase(account_) == 0) return CredentialError{CredentialError::Kind::not_found, "none"};
      return {};
    }

   private:
    std::shared_ptr<State> state_;
    std::string account_;
  };
};

}  // namespace morvaine::mcp::testing
