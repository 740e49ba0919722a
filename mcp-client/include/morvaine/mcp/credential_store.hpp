#pragma once
//! The operating system's credential store: one secret text per (service, account)
//! entry, with a few attributes beside it.
//!
//! On Linux this is the Secret Service (libsecret over D-Bus): a D-Bus or I/O failure,
//! a missing default keyring and a locked keyring all mean that no store is available.
//! The store is never unlocked or created from here (that would prompt the user from a
//! daemon), and nothing is ever written to a plain file in its place.
//!
//! Every call blocks (D-Bus round trips): run it on the runtime's blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace morvaine::mcp {

struct CredentialError {
  enum class Kind : std::uint8_t {
    not_found,    //!< the entry does not exist
    unavailable,  //!< no credential store can be used
    failed,       //!< any other failure of the store
  };
  Kind kind = Kind::failed;
  //! The display text.
  std::string text;
};

[[noreturn]] void throw_exception_from_error(const CredentialError& error, const boost::source_location& location);

template <typename T>
using CredentialResult = boost::system::result<T, CredentialError>;

//! Attribute name to value. "service" and "account" are the entry's key and are not
//! listed here.
using CredentialAttributes = std::map<std::string, std::string>;

struct StoredCredential {
  std::string secret;
  CredentialAttributes attributes;
};

//! One (service, account) entry. Not for concurrent use.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  //! The secret and its attributes; `not_found` when there is no such entry.
  virtual CredentialResult<StoredCredential> read() = 0;
  //! Creates the entry or replaces its secret and attributes (attributes not given are
  //! dropped).
  virtual CredentialResult<void> write(std::string_view secret, const CredentialAttributes& attributes) = 0;
  //! `not_found` when there was no such entry.
  virtual CredentialResult<void> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  //! An entry handle; `unavailable` when no store can be used.
  virtual CredentialResult<std::unique_ptr<CredentialEntry>> open_entry(std::string_view service,
                                                                        std::string_view account) = 0;
};

//! The attribute that records the MCP server URL a sign-in was made for.
inline constexpr std::string_view kServerUrlAttribute = "server_url";

//! The Secret Service of the session bus. Attributes other than "service" and
//! "account" must be `kServerUrlAttribute`. libsecret is opened when the first entry
//! is opened; a libsecret that cannot be loaded makes every entry `unavailable`, with
//! the loader's text.
std::shared_ptr<CredentialStore> secret_service_store();

namespace detail {
//! Names the shared library opened in place of the libsecret the build found; for tests
//! of a library that cannot be loaded. Only before the process opens its first entry:
//! once loaded (or failed), the outcome stays.
void set_secret_library(std::string soname);
}  // namespace detail

}  // namespace morvaine::mcp
