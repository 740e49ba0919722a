/*
 * Makes random version 4 UUIDs and converts them to and from text. `new_uuid_v4` fills the 16
 * bytes from libcrypto's generator, or from `std::random_device` when that is unavailable or
 * fails, and then stamps the version and variant bits. `to_string` writes the 36-character
 * lowercase hyphenated form. `parse_uuid` accepts only that exact layout, in either letter case.
 * `parse_uuid_any_form` first strips a `urn:uuid:` prefix or braces, or inserts the hyphens into
 * 32 bare digits, and then hands the result to `parse_uuid`.
 */
#include "morvaine/platform/ids.hpp"

#include <random>

#include "crypto_library.hpp"
#include "morvaine/platform/crypto.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::platform {

Uuid new_uuid_v4() {
  Uuid id;
  const bool unloadable = load_crypto().has_value();  // the loader's error, if any
  if (unloadable || detail::crypto().rand_bytes(id.data, static_cast<int>(sizeof id.data)) != 1) {
    // The CSPRNG failing, or libcrypto missing, is not something a caller can handle;
    // the OS source still gives unpredictable ids.
    std::random_device rd;
    for (auto& b : id.data) b = static_cast<std::uint8_t>(rd());
  }
  // Byte 6 supplies the first two digits of the third group, so setting its high nibble to 0100
  // makes that group always start with '4'.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  // Setting the top two bits of byte 8 to 10 makes the fourth group always start with 8, 9, a or
  // b.
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string to_string(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping. That is 32
    // digits plus 4 hyphens, the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id.data[i] >> 4]);
    out.push_back(kHex[id.data[i] & 0xF]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t byte = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Pairs start only at even offsets between the hyphens, so `i + 1` never reaches 36 and exactly
  // 16 bytes are written.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.data[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::optional<Uuid> parse_uuid_any_form(std::string_view text) {
  // The prefix is matched without regard to case, and only when 36 characters follow it. A
  // prefixed or braced 32-digit form does not match either length, so it fails in `parse_uuid`.
  if (text.size() == 45 && iequals_ascii(text.substr(0, 9), "urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  // Every length but 32 goes straight to the strict parser, and it accepts only 36.
  if (text.size() != 32) return parse_uuid(text);
  std::string hyphenated;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
    hyphenated.push_back(text[i]);
  }
  // A '-' among the 32 characters lands off the hyphen positions and is refused there.
  return parse_uuid(hyphenated);
}

}  // namespace morvaine::platform
