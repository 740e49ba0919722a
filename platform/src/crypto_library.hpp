#pragma once
//! libcrypto, opened the first time the process makes an id, a digest or a base64 text
//! rather than by the loader when the process starts. Of the objects the daemon would
//! otherwise map before `main` it has by far the most relocations (tens of thousands),
//! for three small functions that nothing on the way to listening calls.
//!
//! Its users call libcrypto only through `crypto()`, a table of its entry points with
//! libcrypto's own signatures, resolved once.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace morvaine::platform::detail {

struct CryptoApi {
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::EVP_EncodeBlock) encode_block = nullptr;
  decltype(&::SHA256) sha256 = nullptr;
};

//! The entry points. Only after `load_crypto` has succeeded.
const CryptoApi& crypto();

//! The entry points, loading the library first if need be; throws std::runtime_error
//! with the loader's text when it cannot be loaded. For users that have no other way
//! to do their work.
const CryptoApi& crypto_or_throw();

}  // namespace morvaine::platform::detail
