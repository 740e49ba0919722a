/*
 * Computes a SHA-256 digest through libcrypto's loaded entry-point table; a libcrypto that cannot
 * be loaded throws std::runtime_error instead of returning.
 */
#include "morvaine/platform/crypto.hpp"

#include "crypto_library.hpp"

namespace morvaine::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  const auto& crypto = detail::crypto_or_throw();
  std::array<std::uint8_t, 32> digest{};
  crypto.sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

}  // namespace morvaine::platform
