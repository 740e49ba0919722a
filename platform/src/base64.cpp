#include "morvaine/platform/base64.hpp"

#include <algorithm>
#include <limits>

#include "crypto_library.hpp"

namespace morvaine::platform {

std::string base64_encode(std::string_view bytes) {
  const auto& crypto = detail::crypto_or_throw();
  std::string out;
  out.resize(4 * ((bytes.size() + 2) / 3) + 1);  // room for the NUL OpenSSL writes
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  // EVP_EncodeBlock takes an int length: larger inputs go in whole groups of 3 bytes.
  constexpr std::size_t kPiece = (std::numeric_limits<int>::max() / 4) / 3 * 3;
  std::size_t written = 0;
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min(kPiece, bytes.size() - done);
    written += static_cast<std::size_t>(crypto.encode_block(to + written, from + done, static_cast<int>(n)));
    done += n;
  }
  out.resize(written);
  return out;
}

}  // namespace morvaine::platform
