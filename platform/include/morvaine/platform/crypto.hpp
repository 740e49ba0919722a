#pragma once
//! SHA-256, and the crypto library behind it and behind `new_uuid_v4` and
//! `base64_encode`, which the process opens on first use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvaine::platform {

//! The SHA-256 digest of `bytes`. Throws std::runtime_error, with the loader's text,
//! when the crypto library cannot be loaded (see `load_crypto`).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

//! Opens the crypto library and resolves what the platform calls, once per process:
//! later calls, from any thread, return the first call's outcome at once. Nothing when
//! it is ready; otherwise why not, with the loader's own text. The first call blocks
//! while the library is mapped (about a millisecond): a server makes it on its
//! blocking pool once it serves, so that no io thread waits on its first id or digest.
const std::optional<std::string>& load_crypto();

namespace detail {
//! Names the shared library opened in place of the libcrypto the build compiled
//! against; for tests of a library that cannot be loaded. Only before the first id,
//! digest or encoding of the process: once loaded (or failed), the outcome stays.
void set_crypto_library(std::string soname);
}  // namespace detail

}  // namespace morvaine::platform
