// The text reader: white space, literals, strings and the structure of arrays and
// objects, read in place with serde_json's messages and positions (see
// json_reader_impl.hpp for the two position rules). Numbers are in
// json_reader_numbers.cpp, records in json_reader_records.cpp.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "json_reader_impl.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::platform {

using namespace json_detail;

namespace {

// The four "EOF while…" messages count as Eof and every other message as Syntax. Data faults set
// their category explicitly in `data_error`.
JsonError::Category category_of(std::string_view message) {
  return message.starts_with("EOF while") ? JsonError::Category::Eof
                                          : JsonError::Category::Syntax;
}

// Multiplying a byte by `kLowBits` repeats it in all eight lanes, and `kHighBits` is the top bit
// of each lane.
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

//! The bytes of `word` that are a quote, a backslash or a control character (bytes
//! from 0x80 up are none of them), as the top bit of each, with the classic
//! word-at-a-time tests for a zero byte and for a byte below a bound. Both are exact for
//! "any" and for the lowest byte they mark: a borrow only ever marks a byte above a
//! true one.
inline std::uint64_t string_stops(std::uint64_t word) {
  const auto zero_bytes = [](std::uint64_t v) { return (v - kLowBits) & ~v & kHighBits; };
  // `~word` clears the mark for any byte that has its own top bit set. For example, lane 0x0A
  // borrows to 0xEA and is marked, while lane 0x41 gives 0x21 and is not.
  const std::uint64_t below_space = (word - kLowBits * 0x20) & ~word & kHighBits;
  // XOR with a repeated quote or backslash turns exactly those bytes into zero for the zero-byte
  // test.
  return zero_bytes(word ^ (kLowBits * '"')) | zero_bytes(word ^ (kLowBits * '\\')) | below_space;
}

//! The bytes from `from` (inside a string) to its closing quote, escapes as written; the
//! rest of the text when there is no closing quote.
std::size_t raw_length_from(std::string_view t, std::size_t from) {
  // A quote preceded by an odd number of backslashes is escaped. In `ab\"c"` read from 0, the
  // quote at 3 is skipped and the quote at 5 ends the string, so the result is 5. With `\\"` the
  // two backslashes pair up and the quote ends it.
  for (std::size_t at = from;;) {
    const void* found = std::memchr(t.data() + at, '"', t.size() - at);
    if (!found) return t.size() - from;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - t.data());
    std::size_t backslashes = 0;
    while (quote - backslashes > from && t[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote - from;
    at = quote + 1;
  }
}

//! The letters of the escapes that stand for one byte.
constexpr bool is_short_escape(char c) {
  // These must match the one-byte cases of `parse_escape`, because `parse_str` steps over these
  // letters without calling it.
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    default: return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Steps

std::string JsonReader::Impl::location(const R& r) {
  std::string out;
  // Keys are joined with dots and indices are appended in brackets. The path agents, 1,
  // depends_on, 2 gives "agents[1].depends_on[2]", and a leading index gives "[0]…".
  for (const PathPart& part : r.path_) {
    if (part.is_index) {
      out.append("[").append(std::to_string(part.index)).append("]");
    } else {
      if (!out.empty()) out += '.';
      out += part.key;
    }
  }
  return out;
}

void JsonReader::Impl::raise(R& r, JsonError::Category category, std::string message, std::size_t at) {
  // The first error wins. Later faults found while unwinding leave it untouched.
  if (r.error_) return;
  const std::string_view before = r.text_.substr(0, at);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  r.error_ = JsonError{category, std::move(message), line, at - line_start, location(r)};
}

void JsonReader::Impl::error(R& r, std::string_view message) {
  raise(r, category_of(message), std::string(message), r.index_);
}

void JsonReader::Impl::peek_error(R& r, std::string_view message) {
  // At the end of the text the column is capped. For example, "[" gives "EOF while parsing a list"
  // at column 1, not 2.
  raise(r, category_of(message), std::string(message),
        std::min(r.text_.size(), r.index_ + 1));
}

void JsonReader::Impl::data_error(R& r, std::string message) {
  raise(r, JsonError::Category::Data, std::move(message), r.index_);
}

// -- nesting ----------------------------------------------------------------------------

bool JsonReader::Impl::enter(R& r) {
  // `remaining_depth_` counts down once per open container. When it reaches zero the bracket is
  // refused without being consumed and the counter is restored. `leave` adds the level back.
  if (--r.remaining_depth_ == 0) {
    ++r.remaining_depth_;
    peek_error(r, kRecursionLimit);
    return false;
  }
  ++r.index_;
  return true;
}

// -- literals ---------------------------------------------------------------------------

bool JsonReader::Impl::parse_ident(R& r, std::string_view rest) {
  for (char expected : rest) {
    if (r.index_ >= r.text_.size()) {
      error(r, kEofValue);
      return false;
    }
    // Each byte is consumed before it is compared, so a mismatch lands on the wrong byte itself.
    // For example, "nulx" gives "expected ident" at column 4, and "nul" at the end gives "EOF
    // while parsing a value".
    if (r.text_[r.index_++] != expected) {
      error(r, kExpectedIdent);
      return false;
    }
  }
  return true;
}

// -- strings ----------------------------------------------------------------------------

std::optional<std::uint16_t> JsonReader::Impl::decode_hex_escape(R& r) {
  const std::string_view t = r.text_;
  if (t.size() - r.index_ < 4) {
    // With fewer than four bytes left, the reader jumps to the end so the EOF is placed there.
    r.index_ = t.size();
    error(r, kEofString);
    return std::nullopt;
  }
  std::uint16_t value = 0;
  bool valid = true;
  // All four digits are consumed before any is judged, so a bad first digit is still reported at
  // the fourth. The value built alongside is thrown away in that case.
  for (int k = 0; k < 4; ++k) {
    const int d = hex_value(t[r.index_ + k]);
    if (d < 0) valid = false;
    value = static_cast<std::uint16_t>(value * 16 + (d < 0 ? 0 : d));
  }
  r.index_ += 4;
  if (!valid) {
    error(r, kInvalidEscape);
    return std::nullopt;
  }
  return value;
}

bool JsonReader::Impl::parse_unicode_escape(R& r, std::string* out) {
  const auto first = decode_hex_escape(r);
  if (!first) return false;
  const std::uint32_t n1 = *first;
  // A trailing surrogate with nothing before it.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    error(r, kLoneLeadingSurrogate);
    return false;
  }
  // A code point outside the surrogate range is appended as 1 to 3 UTF-8 bytes.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    if (out) append_utf8(*out, static_cast<char32_t>(n1));
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (r.index_ >= r.text_.size()) {
      error(r, kEofString);
      return false;
    }
    if (r.text_[r.index_++] != expected) {
      error(r, kUnexpectedEndOfHexEscape);
      return false;
    }
  }
  const auto second = decode_hex_escape(r);
  if (!second) return false;
  const std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    error(r, kLoneLeadingSurrogate);
    return false;
  }
  if (out) append_utf8(*out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
  return true;
}

bool JsonReader::Impl::parse_escape(R& r, std::string* out, StrUse use) {
  if (r.index_ >= r.text_.size()) {
    error(r, kEofString);
    return false;
  }
  const char ch = r.text_[r.index_++];
  char plain = 0;
  switch (ch) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u':
      // Skipped strings only need the four hex digits; whether they pair up is
      // decided by whoever reads the value for real.
      if (use == StrUse::Skip) return decode_hex_escape(r).has_value();
      return parse_unicode_escape(r, out);
    default:
      error(r, kInvalidEscape);
      return false;
  }
  // With `out` null, as for Check and Skip, the escape is judged but nothing is appended.
  if (out) out->push_back(plain);
  return true;
}

bool JsonReader::Impl::parse_str(R& r, std::string* out, StrUse use) {
  const std::string_view t = r.text_;
  // Only Keep writes. For the other uses the escape decoders also see a null output.
  if (use != StrUse::Keep) out = nullptr;
  if (out) out->clear();
  // `first` marks the start of the string text, which Check validates as written. `start` marks
  // the start of the plain run not yet copied.
  const std::size_t first = r.index_;
  std::size_t start = first;
  // Escapes always give valid UTF-8, so a string whose own bytes are all ASCII needs no
  // check of what it decoded to.
  std::uint64_t high_bits = 0;
  for (;;) {
    std::size_t i = r.index_;
    // Eight bytes at a time while none of them ends or interrupts the plain text; in
    // memory order the lowest marked byte is the first stop.
    for (std::uint64_t word; i + 8 <= t.size(); i += 8) {
      std::memcpy(&word, t.data() + i, 8);
      const std::uint64_t stops = string_stops(word);
      if (stops == 0) {
        high_bits |= word;
        continue;
      }
      // On little-endian machines the lane of the lowest marked bit is the first stop. If bit 23
      // is lowest, `before` is 2, so two plain bytes are counted and skipped. Elsewhere the byte
      // loop below finds the stop.
      if constexpr (std::endian::native == std::endian::little) {
        const int before = std::countr_zero(stops) / 8;
        high_bits |= word & ((std::uint64_t{1} << (8 * before)) - 1);
        i += static_cast<std::size_t>(before);
      }
      break;
    }
    // This handles the tail shorter than eight bytes and locates the stop byte exactly.
    while (i < t.size()) {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high_bits |= c;
      ++i;
    }
    r.index_ = i;
    // With no closing quote, the reader stands at the end when the EOF is reported.
    if (i == t.size()) {
      error(r, kEofString);
      return false;
    }
    const char c = t[i];
    if (c == '"') {
      if (out) out->append(t.substr(start, i - start));
      ++r.index_;
      // A string that is checked but not kept is judged on its text as written: escapes
      // are ASCII and decode to whole characters, so the written text is valid UTF-8
      // exactly when the decoded one is.
      const bool invalid = (high_bits & kHighBits) != 0 && !r.utf8_checked_ &&
                           (out ? !is_valid_utf8(*out)
                                : use == StrUse::Check && !is_valid_utf8(t.substr(first, i - first)));
      if (invalid) {
        error(r, kInvalidUnicode);
        return false;
      }
      return true;
    }
    if (c == '\\') {
      if (out) {
        // Escapes never decode to more bytes than they take: room for the rest of the
        // text up to the closing quote is room for the whole string.
        if (out->empty()) out->reserve(i - start + raw_length_from(t, i));
        out->append(t.substr(start, i - start));
      }
      ++r.index_;
      // A string that is not kept steps over the one-letter escapes in place; the rest
      // (`\u`, faults, the end of the text) take the full reading.
      if (!out && r.index_ < t.size() && is_short_escape(t[r.index_])) {
        start = ++r.index_;
        continue;
      }
      if (!parse_escape(r, out, use)) return false;
      start = r.index_;
      continue;
    }
    // The control byte is consumed first so that the error lands on it.
    ++r.index_;
    error(r, kControlCharacter);
    return false;
  }
}

// -- structure --------------------------------------------------------------------------

int JsonReader::Impl::has_next_element(R& r, bool& first) {
  const int c = ws(r);
  if (c < 0) {
    peek_error(r, kEofList);
    return -1;
  }
  if (c == ']') return 0;
  // No comma is needed before the first element. For example, "[1,]" gives "trailing comma" at the
  // ']'.
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') {
    peek_error(r, kExpectedListCommaOrEnd);
    return -1;
  }
  ++r.index_;
  const int d = ws(r);
  if (d == ']') {
    peek_error(r, kTrailingComma);
    return -1;
  }
  if (d < 0) {
    peek_error(r, kEofValue);
    return -1;
  }
  return 1;
}

void JsonReader::Impl::end_seq(R& r) {
  const int c = ws(r);
  // When the caller wanted fewer elements than there are, a following value gives "trailing
  // characters", and ",]" gives "trailing comma".
  if (c == ']') {
    ++r.index_;
  } else if (c == ',') {
    ++r.index_;
    peek_error(r, ws(r) == ']' ? kTrailingComma : kTrailingCharacters);
  } else if (c < 0) {
    peek_error(r, kEofList);
  } else {
    peek_error(r, kTrailingCharacters);
  }
}

void JsonReader::Impl::consume_end_seq(R& r) {
  // No error is raised here; the reader is only moved past a closing bracket or a comma so that
  // the data fault is placed where serde places it.
  const int c = ws(r);
  if (c == ']') {
    ++r.index_;
  } else if (c == ',') {
    ++r.index_;
    ws(r);
  }
}

void JsonReader::Impl::consume_end_map(R& r) {
  if (ws(r) == '}') ++r.index_;
}

int JsonReader::Impl::next_key(R& r, bool& first, std::string& key) {
  int c = ws(r);
  if (c == '}') return 0;
  // A comma is needed only after the first key. A comma before the first key falls through to "key
  // must be a string".
  if (c == ',' && !first) {
    ++r.index_;
    c = ws(r);
  } else if (c < 0) {
    peek_error(r, kEofObject);
    return -1;
  } else if (first) {
    first = false;
  } else {
    peek_error(r, kExpectedObjectCommaOrEnd);
    return -1;
  }
  if (c == '"') {
    ++r.index_;
    // `parse_str` clears `key` first, so the buffer can be reused from one key to the next.
    return parse_str(r, &key) ? 1 : -1;
  }
  if (c == '}') {
    peek_error(r, kTrailingComma);
  } else if (c < 0) {
    peek_error(r, kEofValue);
  } else {
    peek_error(r, kKeyMustBeString);
  }
  return -1;
}

bool JsonReader::Impl::parse_colon(R& r) {
  const int c = ws(r);
  if (c == ':') {
    ++r.index_;
    return true;
  }
  // At the end of the text the error is EOF; otherwise the message is "expected `:`".
  peek_error(r, c < 0 ? kEofObject : kExpectedColon);
  return false;
}

void JsonReader::Impl::invalid_type_here(R& r, std::string_view expected) {
  std::string found;
  switch (peek(r)) {
    // Scalars are consumed whole, so the data fault lands on their last byte. A malformed scalar
    // reports its own syntax error instead.
    case 'n':
      ++r.index_;
      if (!parse_ident(r, "ull")) return;
      found = "null";
      break;
    case 't':
      ++r.index_;
      if (!parse_ident(r, "rue")) return;
      found = "boolean `true`";
      break;
    case 'f':
      ++r.index_;
      if (!parse_ident(r, "alse")) return;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const auto number = parse_any_number(r);
      if (!number) return;
      found = number->describe();
      break;
    }
    case '"': {
      ++r.index_;
      std::string text;
      if (!parse_str(r, &text)) return;
      found = describe_json_string(text);
      break;
    }
    // Containers are named but not consumed, so the fault sits at the byte before the bracket.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      peek_error(r, kExpectedValue);
      return;
  }
  data_error(r, invalid_type(found, expected));
}

bool JsonReader::Impl::value_start(R& r, int& c) {
  c = ws(r);
  if (c < 0) {
    peek_error(r, kEofValue);
    return false;
  }
  return true;
}

std::optional<Number> JsonReader::Impl::read_number(R& r, std::string_view expected) {
  int c = 0;
  if (!value_start(r, c)) return std::nullopt;
  // Only '-' or a digit can start a number. Any other value is consumed as `invalid_type_here`
  // does and reported against `expected`.
  if (c == '-' || is_digit(c)) return parse_any_number(r);
  invalid_type_here(r, expected);
  return std::nullopt;
}

Json JsonReader::Impl::parse_value(R& r, JsonDuplicateKeys duplicates) {
  int c = 0;
  if (!value_start(r, c)) return {};
  switch (c) {
    case 'n':
      ++r.index_;
      parse_ident(r, "ull");
      return {};
    case 't':
      ++r.index_;
      parse_ident(r, "rue");
      return Json(true);
    case 'f':
      ++r.index_;
      parse_ident(r, "alse");
      return Json(false);
    case '"': {
      ++r.index_;
      std::string text;
      if (!parse_str(r, &text)) return {};
      return Json(std::move(text));
    }
    case '[': {
      if (!enter(r)) return {};
      Json array = Json::array();
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        const int more = has_next_element(r, first);
        if (more < 0) return {};
        if (more == 0) break;
        // The scope names this index in the location of any error inside the element, and is
        // popped after each one.
        PathScope scope(r, i);
        Json element = parse_value(r, duplicates);
        if (r.failed()) return {};
        array.push_back(std::move(element));
      }
      end_seq(r);
      leave(r);
      return array;
    }
    case '{': {
      if (!enter(r)) return {};
      Json object = Json::object();
      bool first = true;
      std::string key;
      for (;;) {
        const int more = next_key(r, first, key);
        if (more < 0) return {};
        if (more == 0) break;
        // The duplicate is caught right after its key, before its colon and value are read.
        if (duplicates == JsonDuplicateKeys::Reject && object.contains(key)) {
          consume_end_map(r);
          data_error(r, ticked("duplicate field", key));
          return {};
        }
        PathScope scope(r, key);
        if (!parse_colon(r)) return {};
        Json member = parse_value(r, duplicates);
        if (r.failed()) return {};
        // When duplicates are allowed, the later value replaces the earlier one.
        object[key] = std::move(member);
      }
      // `next_key` returns 0 only when a '}' is next, so it can be consumed without looking.
      ++r.index_;  // '}'
      leave(r);
      return object;
    }
    default:
      if (c == '-' || is_digit(c)) {
        const auto number = parse_any_number(r);
        if (!number) return {};
        switch (number->kind) {
          case Number::Kind::Unsigned: return Json(number->u);
          case Number::Kind::Signed: return Json(number->i);
          case Number::Kind::Float: return Json(number->f);
        }
      }
      // Reached for a byte that cannot start any value, so the error is placed at that byte.
      peek_error(r, kExpectedValue);
      return {};
  }
}

//! Reads any value for well-formedness without keeping it. Unlike a value that is
//! kept, it may nest to any depth: the nesting is tracked in a byte stack, not by
//! recursion.
void JsonReader::Impl::ignore_value(R& r) {
  // `frames` holds the brackets of the outer containers. `enclosing` is the container whose
  // element or member was just started, and 0 at the top. Trace of "[1,{}]": '[' opens; the
  // element 1 is followed by ','; '{' pushes '['; '}' closes it and pops '['; ']' closes it with
  // the stack empty, so the reader returns.
  std::string frames;
  int enclosing = 0;
  for (;;) {
    int c = 0;
    if (!value_start(r, c)) return;
    int frame = 0;
    switch (c) {
      case 'n':
        ++r.index_;
        if (!parse_ident(r, "ull")) return;
        break;
      case 't':
        ++r.index_;
        if (!parse_ident(r, "rue")) return;
        break;
      case 'f':
        ++r.index_;
        if (!parse_ident(r, "alse")) return;
        break;
      case '"':
        ++r.index_;
        if (!parse_str(r, nullptr, StrUse::Skip)) return;
        break;
      case '[':
      case '{':
        // The parent is pushed only when there is one; a top-level container leaves the stack
        // empty.
        if (enclosing != 0) frames.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        ++r.index_;
        frame = c;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!ignore_number(r)) return;
          break;
        }
        peek_error(r, kExpectedValue);
        return;
    }
    bool accept_comma = false;
    // After a scalar, the container it sits in becomes the frame again, and a comma or closer must
    // follow. A scalar at the top level ends the walk.
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!frames.empty()) {
        frame = static_cast<unsigned char>(frames.back());
        frames.pop_back();
      } else {
        return;
      }
      accept_comma = true;
    }
    for (;;) {
      const int d = ws(r);
      if (d == ',' && accept_comma) {
        ++r.index_;
        break;
      }
      // A closer is accepted both before any member, which ends an empty container, and after a
      // value.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++r.index_;
        if (frames.empty()) return;
        frame = static_cast<unsigned char>(frames.back());
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) {
        peek_error(r, frame == '[' ? kEofList : kEofObject);
        return;
      }
      // After a value, any byte other than a comma or the matching closer is a fault.
      if (accept_comma) {
        peek_error(r, frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        return;
      }
      // A value follows, and inside an object its key and colon are read first.
      break;
    }
    if (frame == '{') {
      const int d = ws(r);
      if (d == '"') {
        ++r.index_;
      } else {
        peek_error(r, d < 0 ? kEofObject : kKeyMustBeString);
        return;
      }
      if (!parse_str(r, nullptr, StrUse::Skip)) return;
      const int e = ws(r);
      if (e == ':') {
        ++r.index_;
      } else {
        peek_error(r, e < 0 ? kEofObject : kExpectedColon);
        return;
      }
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------------------
// The reader's interface

std::optional<JsonKind> JsonReader::peek_kind() {
  if (failed()) return std::nullopt;
  int c = 0;
  if (!Impl::value_start(*this, c)) return std::nullopt;
  // Only the first byte is looked at and nothing is consumed. For example, "nope" is reported as
  // Null, and its fault surfaces only when it is read.
  switch (c) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default:
      if (c == '-' || is_digit(c)) return JsonKind::Number;
      Impl::peek_error(*this, kExpectedValue);
      return std::nullopt;
  }
}

bool JsonReader::Impl::string_start(R& r, std::string_view expected) {
  if (r.failed()) return false;
  int c = 0;
  if (!value_start(r, c)) return false;
  if (c != '"') {
    invalid_type_here(r, expected);
    return false;
  }
  ++r.index_;
  return true;
}

std::string JsonReader::read_string(std::string_view expected) {
  if (!Impl::string_start(*this, expected)) return {};
  std::string out;
  if (!Impl::parse_str(*this, &out)) return {};
  return out;
}

void JsonReader::check_string(std::string_view expected) {
  // The string's escapes and UTF-8 are judged as they would be for a kept string, but nothing is
  // built.
  if (Impl::string_start(*this, expected)) Impl::parse_str(*this, nullptr, Impl::StrUse::Check);
}

bool JsonReader::read_bool() {
  if (failed()) return false;
  int c = 0;
  if (!Impl::value_start(*this, c)) return false;
  if (c == 't') {
    ++index_;
    return Impl::parse_ident(*this, "rue");
  }
  if (c == 'f') {
    ++index_;
    // False is returned here whether or not "alse" matched, so callers tell false from a fault
    // with `failed()`.
    Impl::parse_ident(*this, "alse");
    return false;
  }
  Impl::invalid_type_here(*this, "a boolean");
  return false;
}

std::uint64_t JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (failed()) return 0;
  const auto number = Impl::read_number(*this, expected);
  if (!number) return 0;
  switch (number->kind) {
    case Impl::Number::Kind::Unsigned:
      // An unsigned above `max` is out of range and gives an invalid value.
      if (number->u <= max) return number->u;
      Impl::data_error(*this, invalid_value(number->describe(), expected));
      return 0;
    case Impl::Number::Kind::Signed:
      // Any number of Signed kind is refused here as an invalid value.
      Impl::data_error(*this, invalid_value(number->describe(), expected));
      return 0;
    case Impl::Number::Kind::Float:
      // A float is the wrong kind, so the message is an invalid type rather than an invalid value.
      Impl::data_error(*this, invalid_type(number->describe(), expected));
      return 0;
  }
  return 0;
}

std::int64_t JsonReader::read_signed(std::int64_t min, std::int64_t max,
                                     std::string_view expected) {
  if (failed()) return 0;
  const auto number = Impl::read_number(*this, expected);
  if (!number) return 0;
  switch (number->kind) {
    case Impl::Number::Kind::Unsigned:
      // The `max >= 0` test keeps a negative `max` from turning into a huge unsigned bound in the
      // cast.
      if (max >= 0 && number->u <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(number->u);
      }
      Impl::data_error(*this, invalid_value(number->describe(), expected));
      return 0;
    case Impl::Number::Kind::Signed:
      if (number->i >= min && number->i <= max) return number->i;
      Impl::data_error(*this, invalid_value(number->describe(), expected));
      return 0;
    case Impl::Number::Kind::Float:
      Impl::data_error(*this, invalid_type(number->describe(), expected));
      return 0;
  }
  return 0;
}

double JsonReader::read_f64() {
  if (failed()) return 0;
  const auto number = Impl::read_number(*this, "f64");
  // Any kind of number is accepted and converted by `as_f64`. The result is 0 after a fault.
  return number ? number->as_f64() : 0.0;
}

Json JsonReader::read_value(JsonDuplicateKeys duplicates) {
  if (failed()) return {};
  Json value = Impl::parse_value(*this, duplicates);
  if (failed()) return {};
  return value;
}

void JsonReader::skip_value() {
  if (failed()) return;
  Impl::ignore_value(*this);
}

bool JsonReader::read_null() {
  if (failed()) return false;
  // A value that is not null, or the end of the text, gives false with no error and nothing
  // consumed, so the caller can go on to read the value.
  if (Impl::ws(*this) != 'n') return false;
  ++index_;
  return Impl::parse_ident(*this, "ull");
}

void JsonReader::read_list(JsonFn<void(JsonValueReader&)> element, std::string_view expected) {
  if (failed()) return;
  int c = 0;
  if (!Impl::value_start(*this, c)) return;
  if (c != '[') {
    Impl::invalid_type_here(*this, expected);
    return;
  }
  if (!Impl::enter(*this)) return;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    const int more = Impl::has_next_element(*this, first);
    if (more < 0) return;
    if (more == 0) break;
    Impl::PathScope scope(*this, i);
    // An element the callback did not read is skipped, so the next has_next_element starts after
    // it.
    Impl::call_for_value(*this, [&] { element(*this); });
    if (failed()) return;
  }
  // The loop ends only at ']', so this call just consumes the bracket.
  Impl::end_seq(*this);
  Impl::leave(*this);
}

void JsonReader::read_map(JsonFn<void(std::string key, JsonValueReader&)> entry,
                          std::string_view expected) {
  if (failed()) return;
  int c = 0;
  if (!Impl::value_start(*this, c)) return;
  if (c != '{') {
    Impl::invalid_type_here(*this, expected);
    return;
  }
  if (!Impl::enter(*this)) return;
  bool first = true;
  std::string key;
  for (;;) {
    const int more = Impl::next_key(*this, first, key);
    if (more < 0) return;
    if (more == 0) break;
    Impl::PathScope scope(*this, key);
    if (!Impl::parse_colon(*this)) return;
    Impl::call_for_value(*this, [&] { entry(key, *this); });
    if (failed()) return;
  }
  ++index_;  // '}'
  Impl::leave(*this);
}

void JsonReader::fail(std::string message) {
  // The fault is placed where the reader stands, and it is dropped if an error is already
  // recorded.
  Impl::data_error(*this, std::move(message));
}

void JsonReader::finish() {
  if (failed()) return;
  // Any byte other than white space after the value is reported at that byte as trailing
  // characters.
  if (Impl::ws(*this) >= 0) Impl::peek_error(*this, kTrailingCharacters);
}

}  // namespace morvaine::platform
