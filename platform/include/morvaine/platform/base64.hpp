#pragma once
//! Base64 (RFC 4648).

#include <string>
#include <string_view>

namespace morvaine::platform {

//! The standard alphabet with `=` padding, no line breaks. Throws std::runtime_error,
//! with the loader's text, when the crypto library cannot be loaded (see `load_crypto`).
std::string base64_encode(std::string_view bytes);

}  // namespace morvaine::platform
