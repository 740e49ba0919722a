/*
 * Handles UTF-8 held as raw bytes: validation, decoding and encoding of single code points, lossy
 * repair, counting and slicing by code point, trimming, line splitting, case mapping, and an
 * incremental decoder for chunked input. valid_sequence is the shared core. It applies the
 * well-formed byte ranges and reports the maximal valid prefix, so every lossy path replaces each
 * ill-formed run with one kReplacementChar and advances at least one byte.
 */
#include "morvaine/platform/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace morvaine::platform {
namespace {

// Length of the valid sequence starting at `pos`, or 0 when invalid; `max_prefix`
// receives the length of the maximal prefix of a valid sequence (>= 1 byte).
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& max_prefix) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Precondition: pos < s.size(). At least one byte is consumed even when the lead byte is
  // invalid.
  max_prefix = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // The second-byte bounds reject overlong forms (E0 needs A0 or more, F0 needs 90), surrogates
    // (ED at most 9F) and code points above U+10FFFF (F4 at most 8F); C0, C1 and F5 to FF are
    // never accepted as leads.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (pos + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Example: E2 82 41 fails at the third byte with max_prefix 2, so those two bytes become one
    // replacement and 41 is read next.
    max_prefix = k + 1;
  }
  return need;
}

// How many bytes at the end of `s` could start a sequence that more bytes complete.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t pos = n - back;
    const auto b = static_cast<unsigned char>(s[pos]);
    // Walks back at most three bytes over continuation bytes; an ASCII byte there means nothing is
    // pending.
    if (b < 0x80) return 0;
    if (b >= 0xC0) {
      std::size_t prefix = 0;
      if (valid_sequence(s, pos, prefix) != 0) return 0;  // complete
      // Example: a buffer ending E2 82 gives back 2 and prefix 2, so two bytes are held; a buffer
      // ending E2 41 stops at the ASCII byte and holds none.
      return prefix == back ? back : 0;                    // truncated but valid so far
    }
  }
  return 0;
}

}  // namespace

bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter; memcpy
    // avoids an unaligned read.
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0, prefix = 0;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (pos < text.size()) {
    // Runs of ASCII, most of any text: 32 bytes at a time, then eight.
    while (pos + 32 <= text.size()) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + pos, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
      pos += 32;
    }
    if (std::uint64_t word; pos + 8 <= text.size()) {
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & kHigh) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = valid_sequence(text, pos, prefix);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  std::size_t prefix = 0;
  const std::size_t len = valid_sequence(s, pos, prefix);
  if (len == 0) {
    // Skipping the maximal prefix makes a truncated E2 82 yield one replacement, not two.
    pos += prefix;
    return kReplacementChar;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
  pos += len;
  switch (len) {
    case 1: return p[0];
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF would encode as ill-formed bytes, so they become the
  // replacement character.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  // This is only a lower bound: each replaced byte can grow to three bytes of output.
  out.reserve(bytes.size());
  std::size_t pos = 0, prefix = 0;
  while (pos < bytes.size()) {
    const std::size_t len = valid_sequence(bytes, pos, prefix);
    if (len == 0) {
      append_utf8(out, kReplacementChar);
      pos += prefix;
    } else {
      out.append(bytes.data() + pos, len);
      pos += len;
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      // Each ill-formed run counts as one character, matching how decode_utf8 and to_utf8_lossy
      // step through it.
      decode_utf8(text, pos);
    }
    ++n;
  }
  return n;
}

std::size_t byte_offset_of_char(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) decode_utf8(text, pos);
  return pos;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  return text.substr(0, byte_offset_of_char(text, n));
}

std::string_view last_chars(std::string_view text, std::size_t n) {
  // Two passes: one to count, one to find where the last n characters start.
  const std::size_t total = char_count(text);
  if (total <= n) return text;
  return text.substr(byte_offset_of_char(text, total - n));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
  while (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) ++index;
  return index < text.size() ? index : text.size();
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }
bool is_numeric(char32_t c) {
  const auto cat = u_charType(static_cast<UChar32>(c));
  // Decimal digits, letter numbers such as Roman numerals, and other numbers all count.
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_whitespace(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = floor_char_boundary(text, end - 1);
    std::size_t p = start;
    // Stops when the last character is not whitespace, or when decoding from its lead byte does
    // not end exactly at end, as happens with stray continuation bytes.
    if (!is_whitespace(decode_utf8(text, p)) || p != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a '\r' right before '\n' is stripped; a final line without '\n' keeps its '\r'.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A trailing newline adds no empty last line: "a\n" gives one line, "a\n\nb" gives a, an empty
    // line and b, and empty text gives none.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower(std::string_view text) {
  std::string out;
  // Root-locale full case mapping can change length, so the result may differ from the input in
  // bytes and in characters.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Only A to Z change; every byte of a multi-byte UTF-8 sequence is 0x80 or above and passes
    // through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Utf8StreamDecoder::feed(std::string_view chunk) {
  pending_.append(chunk);
  // Example: feeding 61 E2 82 returns "a" and holds E2 82; feeding AC next returns the completed
  // three-byte sequence.
  const std::size_t hold = incomplete_tail(pending_);
  std::string out = to_utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - hold));
  pending_.erase(0, pending_.size() - hold);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  // Any bytes still held are incomplete and come out as one replacement per ill-formed run.
  std::string out = to_utf8_lossy(pending_);
  pending_.clear();
  return out;
}

}  // namespace morvaine::platform
