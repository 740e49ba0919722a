#include "crypto_library.hpp"

#include <stdexcept>
#include <utility>

#include "morvaine/platform/crypto.hpp"
#include "morvaine/platform/shared_library.hpp"

#ifndef MORVAINE_CRYPTO_SONAME
#error "MORVAINE_CRYPTO_SONAME names the libcrypto the build compiles against (set by platform/CMakeLists.txt)"
#endif

namespace morvaine::platform {
namespace detail {
namespace {

// OpenSSL 3 initialises itself on first use; there is nothing to call after opening.
struct Crypto {
  CryptoApi api;
  SharedLibrary library{"libcrypto",
                        MORVAINE_CRYPTO_SONAME,
                        {
                            {"RAND_bytes", api.rand_bytes},
                            {"EVP_EncodeBlock", api.encode_block},
                            {"SHA256", api.sha256},
                        }};
};

Crypto& library() {
  // Never destroyed, like the library: threads may call through the table until exit.
  static Crypto* const crypto = new Crypto;
  return *crypto;
}

}  // namespace

const CryptoApi& crypto() { return library().api; }

const CryptoApi& crypto_or_throw() {
  // The package that provides the headers provides the library, so this does not
  // happen on an installed system; a missing library is not something a caller of a
  // digest or an encoding could work around either.
  if (const auto& error = load_crypto()) throw std::runtime_error(*error);
  return library().api;
}

void set_crypto_library(std::string soname) { library().library.set_soname(std::move(soname)); }

}  // namespace detail

const std::optional<std::string>& load_crypto() { return detail::library().library.load(); }

}  // namespace morvaine::platform
