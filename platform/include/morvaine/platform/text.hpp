#pragma once
//! UTF-8 text helpers.
//!
//! Budgets in characters count Unicode scalar values. Invalid UTF-8 is never thrown
//! on: the lossy functions replace each maximal invalid subsequence with U+FFFD, the
//! same way every reader of the daemon does, so a count, a cut and a decode agree.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvaine::platform {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

//! Whether every byte is below 0x80 (checked eight at a time): such text is valid UTF-8
//! with one character per byte.
bool is_ascii(std::string_view bytes);

bool is_valid_utf8(std::string_view text);
//! The text with every maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

//! Decodes one character at `pos` and advances `pos` past it; an invalid sequence
//! decodes as U+FFFD and advances past its maximal invalid prefix (at least one byte).
char32_t decode_utf8(std::string_view text, std::size_t& pos);
//! Appends the UTF-8 form of a scalar value (surrogates and out-of-range values as U+FFFD).
void append_utf8(std::string& out, char32_t c);

//! Number of Unicode scalar values (an invalid sequence counts as one).
std::size_t char_count(std::string_view text);
//! Byte offset of the character numbered `n` (0-based), or text.size() when the text
//! has n characters or fewer.
std::size_t byte_offset_of_char(std::string_view text, std::size_t n);
//! The first `n` characters.
std::string_view take_chars(std::string_view text, std::size_t n);
//! The last `n` characters.
std::string_view last_chars(std::string_view text, std::size_t n);
//! The largest byte index <= `index` that starts a character (or is the end).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
//! The smallest byte index >= `index` that starts a character (or is the end).
std::size_t ceil_char_boundary(std::string_view text, std::size_t index);

//! Unicode properties (ICU).
bool is_whitespace(char32_t c);  // White_Space
bool is_alphabetic(char32_t c);  // Alphabetic
bool is_numeric(char32_t c);     // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);

//! The text without leading/trailing Unicode white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
//! The lines of a text: split at line feeds, which are not part of a line, nor is a
//! carriage return just before one; text after the last line feed is a line only when
//! it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);
//! Full Unicode lower- and upper-case mapping (the text is read lossily).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
//! ASCII-only case folding comparison.
bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);


//! Decodes UTF-8 that arrives in chunks (pipes, sockets, event streams): a sequence
//! split across two chunks is decoded whole, never replaced.
class Utf8StreamDecoder {
 public:
  //! The text decodable so far; an incomplete sequence at the end is held back.
  std::string feed(std::string_view chunk);
  //! What is still held back, replaced with U+FFFD; the decoder is empty afterwards.
  std::string finish();
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

}  // namespace morvaine::platform
