// The strict JSON reader.
//
// Messages and positions follow serde_json's parser byte for byte, because peers and
// tests compare the texts exactly. Two position rules matter throughout:
// - "here": the column of the last byte consumed (used when the fault is a byte that
//   was already read, and for data errors);
// - "at the next byte": one further, capped at the end of the text (used when the
//   fault is found by looking at a byte without consuming it).
// The reader consumes exactly what serde_json consumes before each check, so both
// rules land on the same column as the original.

#include "morvaine/platform/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "morvaine/platform/text.hpp"

namespace morvaine::platform {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

JsonError::Category category_of(std::string_view message) {
  return message.starts_with("EOF while") ? JsonError::Category::Eof
                                          : JsonError::Category::Syntax;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string ticked(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out.append(" `").append(key).push_back('`');
  return out;
}

std::string integer_text(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string integer_text(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string struct_expected(const JsonRecordSpec& spec) {
  std::string out = "struct ";
  out.append(spec.name);
  return out;
}

std::string struct_length_expected(const JsonRecordSpec& spec) {
  std::string out = struct_expected(spec);
  const std::size_t n = spec.fields.size();
  out.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return out;
}

//! The index of the field named `key` (its own key or an alias), or npos.
std::size_t find_field(const JsonRecordSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const JsonFieldSpec& f = spec.fields[i];
    // Length first: most keys differ in length, and comparing it is one instruction.
    if (f.key.size() == key.size() && f.key == key) return i;
    for (std::string_view alias : f.aliases) {
      if (alias.size() == key.size() && alias == key) return i;
    }
  }
  return std::string_view::npos;
}

//! The first required field that `seen` does not hold, at or after `from`.
std::size_t first_missing_required(const JsonRecordSpec& spec, const std::vector<bool>& seen,
                                   std::size_t from = 0) {
  for (std::size_t i = from; i < spec.fields.size(); ++i) {
    if (spec.fields[i].rule == JsonFieldRule::Required && (i >= seen.size() || !seen[i])) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

//! Whether `sig * 10 + digit` would pass `max`.
template <typename T>
bool overflows(T sig, T digit, T max) {
  return sig >= max / 10 && (sig > max / 10 || digit > max % 10);
}

//! Decimal magnitude of a JSON number text that the standard parser could not
//! represent: positive means too large, otherwise too small.
bool number_text_overflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t magnitude = 0;
  bool found = false;
  std::int64_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (!found && text[i] != '0') {
      found = true;
      magnitude = 0;
    }
    if (found) ++magnitude;
    ++int_digits;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t k = 0;
    while (i < text.size() && is_digit(text[i])) {
      if (!found && text[i] != '0') {
        found = true;
        magnitude = -k;
      }
      ++k;
      ++i;
    }
  }
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && is_digit(text[i])) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000);
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors and descriptions

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::to_string_with_location() const {
  if (location.empty()) return to_string();
  return location + ": " + to_string();
}

void throw_exception_from_error(const JsonError& error, const boost::source_location&) {
  throw std::runtime_error(error.to_string_with_location());
}

std::string describe_json_float(double value) {
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  // Shortest round-trip digits, written out in plain decimal notation (never with an
  // exponent) and always with a decimal point: 1e3 is "1000.0", 1e-7 "0.0000001".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string mantissa;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    if (is_digit(c)) mantissa += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // The value is 0.mantissa * 10^(exponent + 1).
  const int point = exponent + 1;
  std::string digits = negative ? "-" : "";
  if (point <= 0) {
    digits += "0.";
    digits.append(static_cast<std::size_t>(-point), '0');
    digits += mantissa;
  } else if (static_cast<std::size_t>(point) >= mantissa.size()) {
    digits += mantissa;
    digits.append(static_cast<std::size_t>(point) - mantissa.size(), '0');
    digits += ".0";
  } else {
    digits += mantissa.substr(0, static_cast<std::size_t>(point));
    digits += '.';
    digits += mantissa.substr(static_cast<std::size_t>(point));
  }
  return "floating point `" + digits + "`";
}

std::string describe_json_string(std::string_view text) {
  std::string out = "string \"";
  std::size_t pos = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape_code = [&](char32_t c) {
    out += "\\u{";
    std::string hex;
    do {
      hex.insert(hex.begin(), kHex[c & 0xF]);
      c >>= 4;
    } while (c != 0);
    out += hex;
    out += '}';
  };
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      switch (b) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            escape_code(b);
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    if (c >= 0x80 && c < 0xA0) {
      escape_code(c);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return integer_text(value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return integer_text(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return describe_json_float(value.get<double>());
    case Json::value_t::string:
      return describe_json_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

// ---------------------------------------------------------------------------------------
// Shared reader parts

std::size_t JsonValueReader::read_variant(std::span<const std::string_view> variants) {
  const std::string name = read_string("string or map");
  if (failed()) return variants.size();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  std::string message = ticked("unknown variant", name);
  if (variants.empty()) {
    message += ", there are no variants";
  } else {
    message += ", expected ";
    if (variants.size() == 1) {
      message.append("`").append(variants[0]).append("`");
    } else if (variants.size() == 2) {
      message.append("`").append(variants[0]).append("` or `").append(variants[1]).append("`");
    } else {
      message += "one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) message += ", ";
        message.append("`").append(variants[i]).append("`");
      }
    }
  }
  fail(std::move(message));
  return variants.size();
}

// ---------------------------------------------------------------------------------------
// Text reader

struct JsonReader::Impl {
  using R = JsonReader;

  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    static Number of_unsigned(std::uint64_t v) { return {Kind::Unsigned, v, 0, 0}; }
    static Number of_signed(std::int64_t v) { return {Kind::Signed, 0, v, 0}; }
    static Number of_float(double v) { return {Kind::Float, 0, 0, v}; }

    std::string describe() const {
      switch (kind) {
        case Kind::Unsigned: return integer_text(u);
        case Kind::Signed: return integer_text(i);
        case Kind::Float: return describe_json_float(f);
      }
      return {};
    }
    double as_f64() const {
      switch (kind) {
        case Kind::Unsigned: return static_cast<double>(u);
        case Kind::Signed: return static_cast<double>(i);
        case Kind::Float: return f;
      }
      return 0;
    }
  };

  // -- position and errors --------------------------------------------------------------

  static int peek(const R& r) {
    return r.index_ < r.text_.size() ? static_cast<unsigned char>(r.text_[r.index_]) : -1;
  }

  //! Skips white space and returns the next byte without consuming it (-1 at the end).
  static int ws(R& r) {
    const std::string_view t = r.text_;
    while (r.index_ < t.size()) {
      const char c = t[r.index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++r.index_;
    }
    return -1;
  }

  static std::string location(const R& r) {
    std::string out;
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

  static void raise(R& r, JsonError::Category category, std::string message, std::size_t at) {
    if (r.error_) return;
    const std::string_view before = r.text_.substr(0, at);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    r.error_ = JsonError{category, std::move(message), line, at - line_start, location(r)};
  }

  //! A syntax fault at the last consumed byte.
  static void error(R& r, std::string_view message) {
    raise(r, category_of(message), std::string(message), r.index_);
  }
  //! A syntax fault at the byte looked at but not consumed.
  static void peek_error(R& r, std::string_view message) {
    raise(r, category_of(message), std::string(message),
          std::min(r.text_.size(), r.index_ + 1));
  }
  static void data_error(R& r, std::string message) {
    raise(r, JsonError::Category::Data, std::move(message), r.index_);
  }

  // -- nesting ----------------------------------------------------------------------------

  //! Called on the opening bracket before it is consumed.
  static bool enter(R& r) {
    if (--r.remaining_depth_ == 0) {
      ++r.remaining_depth_;
      peek_error(r, kRecursionLimit);
      return false;
    }
    ++r.index_;
    return true;
  }
  static void leave(R& r) { ++r.remaining_depth_; }

  struct PathScope {
    R& r;
    PathScope(R& reader, std::string key) : r(reader) {
      r.path_.push_back(PathPart{std::move(key), 0, false});
    }
    PathScope(R& reader, std::size_t index) : r(reader) {
      r.path_.push_back(PathPart{{}, index, true});
    }
    ~PathScope() { r.path_.pop_back(); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
  };

  // -- literals -----------------------------------------------------------------------------

  //! The rest of `null`, `true` or `false` after its first byte was consumed.
  static bool parse_ident(R& r, std::string_view rest) {
    for (char expected : rest) {
      if (r.index_ >= r.text_.size()) {
        error(r, kEofValue);
        return false;
      }
      if (r.text_[r.index_++] != expected) {
        error(r, kExpectedIdent);
        return false;
      }
    }
    return true;
  }

  // -- strings ------------------------------------------------------------------------------

  static std::optional<std::uint16_t> decode_hex_escape(R& r) {
    const std::string_view t = r.text_;
    if (t.size() - r.index_ < 4) {
      r.index_ = t.size();
      error(r, kEofString);
      return std::nullopt;
    }
    std::uint16_t value = 0;
    bool valid = true;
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

  static bool parse_unicode_escape(R& r, std::string& out) {
    const auto first = decode_hex_escape(r);
    if (!first) return false;
    const std::uint32_t n1 = *first;
    // A trailing surrogate with nothing before it.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
      error(r, kLoneLeadingSurrogate);
      return false;
    }
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, static_cast<char32_t>(n1));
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
    append_utf8(out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
    return true;
  }

  //! One escape after its backslash; `out` is null when the text is only checked.
  static bool parse_escape(R& r, std::string* out) {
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
        if (!out) return decode_hex_escape(r).has_value();
        return parse_unicode_escape(r, *out);
      default:
        error(r, kInvalidEscape);
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  //! The rest of a string after its opening quote. With `out` null the string is only
  //! checked for well-formedness (as for skipped values: its UTF-8 is not examined).
  static bool parse_str(R& r, std::string* out) {
    const std::string_view t = r.text_;
    if (out) out->clear();
    std::size_t start = r.index_;
    for (;;) {
      std::size_t i = r.index_;
      while (i < t.size()) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      r.index_ = i;
      if (i == t.size()) {
        error(r, kEofString);
        return false;
      }
      const char c = t[i];
      if (c == '"') {
        if (out) out->append(t.substr(start, i - start));
        ++r.index_;
        if (out && !is_valid_utf8(*out)) {
          error(r, kInvalidUnicode);
          return false;
        }
        return true;
      }
      if (c == '\\') {
        if (out) out->append(t.substr(start, i - start));
        ++r.index_;
        if (!parse_escape(r, out)) return false;
        start = r.index_;
        continue;
      }
      ++r.index_;
      error(r, kControlCharacter);
      return false;
    }
  }

  // -- numbers --------------------------------------------------------------------------

  //! The value of the number text that began at `start` and ends here.
  static std::optional<Number> float_from_text(R& r, std::size_t start, bool positive) {
    const std::string_view t = r.text_.substr(start, r.index_ - start);
    double value = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      if (number_text_overflows(t)) {
        error(r, kNumberOutOfRange);
        return std::nullopt;
      }
      value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || std::isinf(value)) {
      error(r, kNumberOutOfRange);
      return std::nullopt;
    }
    return Number::of_float(value);
  }

  static std::optional<Number> parse_exponent(R& r, std::size_t start, bool positive,
                                              bool zero_significand) {
    ++r.index_;  // 'e' or 'E'
    bool positive_exp = true;
    const int sign = peek(r);
    if (sign == '+' || sign == '-') {
      positive_exp = sign == '+';
      ++r.index_;
    }
    if (r.index_ >= r.text_.size()) {
      error(r, kEofValue);
      return std::nullopt;
    }
    const char first = r.text_[r.index_++];
    if (!is_digit(first)) {
      error(r, kInvalidNumber);
      return std::nullopt;
    }
    std::int32_t exp = first - '0';
    while (is_digit(peek(r))) {
      const std::int32_t digit = r.text_[r.index_++] - '0';
      if (overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
        // An exponent beyond 32 bits: infinity is refused, anything else is zero.
        if (!zero_significand && positive_exp) {
          error(r, kNumberOutOfRange);
          return std::nullopt;
        }
        while (is_digit(peek(r))) ++r.index_;
        return Number::of_float(positive ? 0.0 : -0.0);
      }
      exp = exp * 10 + digit;
    }
    return float_from_text(r, start, positive);
  }

  static std::optional<Number> parse_decimal(R& r, std::size_t start, bool positive,
                                             std::uint64_t significand) {
    ++r.index_;  // '.'
    bool any_digit = false;
    bool overflowed = false;
    while (is_digit(peek(r))) {
      const std::uint64_t digit = static_cast<std::uint64_t>(r.text_[r.index_] - '0');
      if (!overflowed && overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
        overflowed = true;
      } else if (!overflowed) {
        significand = significand * 10 + digit;
      }
      ++r.index_;
      any_digit = true;
    }
    if (!any_digit) {
      peek_error(r, r.index_ < r.text_.size() ? kInvalidNumber : kEofValue);
      return std::nullopt;
    }
    const int c = peek(r);
    if (c == 'e' || c == 'E') return parse_exponent(r, start, positive, significand == 0);
    return float_from_text(r, start, positive);
  }

  //! After the integer digits.
  static std::optional<Number> parse_number_tail(R& r, std::size_t start, bool positive,
                                                 std::uint64_t significand) {
    const int c = peek(r);
    if (c == '.') return parse_decimal(r, start, positive, significand);
    if (c == 'e' || c == 'E') return parse_exponent(r, start, positive, significand == 0);
    if (positive) return Number::of_unsigned(significand);
    // Minus zero and integers below the signed range are floating-point.
    if (significand == 0) return Number::of_float(-0.0);
    if (significand <= (std::uint64_t{1} << 63)) {
      return Number::of_signed(static_cast<std::int64_t>(0 - significand));
    }
    return Number::of_float(-static_cast<double>(significand));
  }

  //! A number; for a negative one the minus sign has been consumed already and
  //! `start` is its index.
  static std::optional<Number> parse_number(R& r, bool positive, std::size_t start) {
    if (r.index_ >= r.text_.size()) {
      error(r, kEofValue);
      return std::nullopt;
    }
    const char c = r.text_[r.index_++];
    if (c == '0') {
      // Only one leading zero.
      if (is_digit(peek(r))) {
        peek_error(r, kInvalidNumber);
        return std::nullopt;
      }
      return parse_number_tail(r, start, positive, 0);
    }
    if (!is_digit(c)) {
      error(r, kInvalidNumber);
      return std::nullopt;
    }
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek(r))) {
      const std::uint64_t digit = static_cast<std::uint64_t>(r.text_[r.index_] - '0');
      if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
        // Beyond 64 bits: the rest is read as a floating-point number.
        while (is_digit(peek(r))) ++r.index_;
        const int next = peek(r);
        if (next == '.') return parse_decimal(r, start, positive, significand);
        if (next == 'e' || next == 'E') return parse_exponent(r, start, positive, false);
        return float_from_text(r, start, positive);
      }
      ++r.index_;
      significand = significand * 10 + digit;
    }
    return parse_number_tail(r, start, positive, significand);
  }

  //! A number at the current (non-white-space) byte, which is '-' or a digit.
  static std::optional<Number> parse_any_number(R& r) {
    const std::size_t start = r.index_;
    if (peek(r) == '-') {
      ++r.index_;
      return parse_number(r, false, start);
    }
    return parse_number(r, true, start);
  }

  // -- structure -------------------------------------------------------------------------

  //! Before each array element: 1 when one follows, 0 at the closing bracket (not
  //! consumed), -1 on an error.
  static int has_next_element(R& r, bool& first) {
    const int c = ws(r);
    if (c < 0) {
      peek_error(r, kEofList);
      return -1;
    }
    if (c == ']') return 0;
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

  //! After the last element that was wanted.
  static void end_seq(R& r) {
    const int c = ws(r);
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
  //! What `end_seq` consumes, when a fault of the record itself has been found: data
  //! faults are placed where the reader then stands.
  static void consume_end_seq(R& r) {
    const int c = ws(r);
    if (c == ']') {
      ++r.index_;
    } else if (c == ',') {
      ++r.index_;
      ws(r);
    }
  }
  static void consume_end_map(R& r) {
    if (ws(r) == '}') ++r.index_;
  }

  //! Before each key: reads it into `key` and returns 1; 0 at the closing brace (not
  //! consumed); -1 on an error.
  static int next_key(R& r, bool& first, std::string& key) {
    int c = ws(r);
    if (c == '}') return 0;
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

  static bool parse_colon(R& r) {
    const int c = ws(r);
    if (c == ':') {
      ++r.index_;
      return true;
    }
    peek_error(r, c < 0 ? kEofObject : kExpectedColon);
    return false;
  }

  //! The next value exists and is not what was asked for: consume it as far as serde
  //! does (scalars whole, containers not at all) and report it.
  static void invalid_type_here(R& r, std::string_view expected) {
    std::string found;
    switch (peek(r)) {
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

  //! Skips white space before a value; false (with the error) at the end of the text.
  static bool value_start(R& r, int& c) {
    c = ws(r);
    if (c < 0) {
      peek_error(r, kEofValue);
      return false;
    }
    return true;
  }

  //! A number for a numeric field; nullopt after an error.
  static std::optional<Number> read_number(R& r, std::string_view expected) {
    int c = 0;
    if (!value_start(r, c)) return std::nullopt;
    if (c == '-' || is_digit(c)) return parse_any_number(r);
    invalid_type_here(r, expected);
    return std::nullopt;
  }

  static Json parse_value(R& r, JsonDuplicateKeys duplicates) {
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
          if (duplicates == JsonDuplicateKeys::Reject && object.contains(key)) {
            consume_end_map(r);
            data_error(r, ticked("duplicate field", key));
            return {};
          }
          PathScope scope(r, key);
          if (!parse_colon(r)) return {};
          Json member = parse_value(r, duplicates);
          if (r.failed()) return {};
          object[key] = std::move(member);
        }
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
        peek_error(r, kExpectedValue);
        return {};
    }
  }

  //! Reads any value for well-formedness without keeping it. Unlike a value that is
  //! kept, it may nest to any depth: the nesting is tracked in a byte stack, not by
  //! recursion.
  static void ignore_value(R& r) {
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
          if (!parse_str(r, nullptr)) return;
          break;
        case '[':
        case '{':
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
        if (accept_comma) {
          peek_error(r, frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
          return;
        }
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
        if (!parse_str(r, nullptr)) return;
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

  //! A skipped number: only its form is checked, not its range.
  static bool ignore_number(R& r) {
    if (peek(r) == '-') ++r.index_;
    const int c = peek(r);
    if (c >= 0) ++r.index_;
    if (c == '0') {
      if (is_digit(peek(r))) {
        peek_error(r, kInvalidNumber);
        return false;
      }
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek(r))) ++r.index_;
    } else {
      error(r, kInvalidNumber);
      return false;
    }
    if (peek(r) == '.') {
      ++r.index_;
      bool any = false;
      while (is_digit(peek(r))) {
        ++r.index_;
        any = true;
      }
      if (!any) {
        peek_error(r, kInvalidNumber);
        return false;
      }
    }
    const int e = peek(r);
    if (e == 'e' || e == 'E') {
      ++r.index_;
      const int s = peek(r);
      if (s == '+' || s == '-') ++r.index_;
      const int d = peek(r);
      if (d >= 0) ++r.index_;
      if (!is_digit(d)) {
        error(r, kInvalidNumber);
        return false;
      }
      while (is_digit(peek(r))) ++r.index_;
    }
    return true;
  }

  //! Hands the value to a field callback; a callback that read nothing has the value
  //! skipped, so the reader never loses its place.
  template <typename F>
  static void call_for_value(R& r, F&& call) {
    ws(r);
    const std::size_t before = r.index_;
    call();
    if (!r.failed() && r.index_ == before) ignore_value(r);
  }

  //! A field's value: for an optional field a `null` is consumed here and the
  //! callback is not called.
  static void read_field_value(R& r, const JsonRecordSpec& spec, std::size_t index,
                               JsonFn<void(std::size_t, JsonValueReader&)> field) {
    if (spec.fields[index].rule == JsonFieldRule::Optional && r.read_null()) return;
    if (r.failed()) return;
    call_for_value(r, [&] { field(index, r); });
  }

  static void read_record_object(R& r, const JsonRecordSpec& spec,
                                 JsonFn<void(std::size_t, JsonValueReader&)> field) {
    if (!enter(r)) return;
    std::vector<bool> seen(spec.fields.size(), false);
    bool first = true;
    std::string key;
    for (;;) {
      const int more = next_key(r, first, key);
      if (more < 0) return;
      if (more == 0) break;
      const std::size_t index = find_field(spec, key);
      if (index != std::string_view::npos && seen[index]) {
        consume_end_map(r);
        data_error(r, ticked("duplicate field", spec.fields[index].key));
        return;
      }
      PathScope scope(r, key);
      if (!parse_colon(r)) return;
      if (index == std::string_view::npos) {
        ignore_value(r);
      } else {
        seen[index] = true;
        read_field_value(r, spec, index, field);
      }
      if (r.failed()) return;
    }
    ++r.index_;  // '}'
    const std::size_t missing = first_missing_required(spec, seen);
    if (missing != std::string_view::npos) {
      data_error(r, ticked("missing field", spec.fields[missing].key));
      return;
    }
    leave(r);
  }

  static void read_record_array(R& r, const JsonRecordSpec& spec,
                                JsonFn<void(std::size_t, JsonValueReader&)> field) {
    if (!enter(r)) return;
    if (!spec.positional) {
      ws(r);
      data_error(r, invalid_type("sequence", struct_expected(spec)));
      return;
    }
    bool first = true;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const int more = has_next_element(r, first);
      if (more < 0) return;
      if (more == 0) {
        std::vector<bool> seen(i, true);
        // Like serde, the length named is the position of the missing field, which is
        // further on than the values given when defaulted fields come before it.
        const std::size_t missing = first_missing_required(spec, seen, i);
        if (missing != std::string_view::npos) {
          consume_end_seq(r);
          data_error(r, "invalid length " + std::to_string(missing) + ", expected " +
                            struct_length_expected(spec));
          return;
        }
        break;
      }
      PathScope scope(r, i);
      read_field_value(r, spec, i, field);
      if (r.failed()) return;
    }
    end_seq(r);
    leave(r);
  }
};

std::optional<JsonKind> JsonReader::peek_kind() {
  if (failed()) return std::nullopt;
  int c = 0;
  if (!Impl::value_start(*this, c)) return std::nullopt;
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

std::string JsonReader::read_string(std::string_view expected) {
  if (failed()) return {};
  int c = 0;
  if (!Impl::value_start(*this, c)) return {};
  if (c != '"') {
    Impl::invalid_type_here(*this, expected);
    return {};
  }
  ++index_;
  std::string out;
  if (!Impl::parse_str(*this, &out)) return {};
  return out;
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
      if (number->u <= max) return number->u;
      Impl::data_error(*this, invalid_value(number->describe(), expected));
      return 0;
    case Impl::Number::Kind::Signed:
      Impl::data_error(*this, invalid_value(number->describe(), expected));
      return 0;
    case Impl::Number::Kind::Float:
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
    Impl::call_for_value(*this, [&] { element(*this); });
    if (failed()) return;
  }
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

void JsonReader::read_record(const JsonRecordSpec& spec,
                             JsonFn<void(std::size_t field, JsonValueReader&)> field) {
  if (failed()) return;
  int c = 0;
  if (!Impl::value_start(*this, c)) return;
  if (c == '{') {
    Impl::read_record_object(*this, spec, field);
  } else if (c == '[') {
    Impl::read_record_array(*this, spec, field);
  } else {
    Impl::invalid_type_here(*this, struct_expected(spec));
  }
}

void JsonReader::fail(std::string message) {
  Impl::data_error(*this, std::move(message));
}

void JsonReader::finish() {
  if (failed()) return;
  if (Impl::ws(*this) >= 0) Impl::peek_error(*this, kTrailingCharacters);
}

// ---------------------------------------------------------------------------------------
// Tree reader

struct JsonTreeReader::Impl {
  using T = JsonTreeReader;

  static void data_error(T& r, std::string message) {
    if (r.error_) return;
    r.error_ = JsonError{JsonError::Category::Data, std::move(message), 0, 0, r.location_};
  }

  static void invalid_type_here(T& r, std::string_view expected) {
    data_error(r, invalid_type(describe_json_value(*r.value_), expected));
  }

  static std::string child_location(const T& r, std::string_view key) {
    if (r.location_.empty()) return std::string(key);
    return r.location_ + "." + std::string(key);
  }
  static std::string child_location(const T& r, std::size_t index) {
    return r.location_ + "[" + std::to_string(index) + "]";
  }

  //! Runs `body` on a reader for `value` and takes over its error.
  template <typename F>
  static void with_child(T& r, const Json& value, std::string location, F&& body) {
    T child(value, std::move(location));
    body(child);
    if (child.error_ && !r.error_) r.error_ = std::move(child.error_);
  }

  static void read_field(T& r, const JsonRecordSpec& spec, std::size_t index,
                         const Json& value, std::string location,
                         JsonFn<void(std::size_t, JsonValueReader&)> field) {
    if (spec.fields[index].rule == JsonFieldRule::Optional && value.is_null()) return;
    with_child(r, value, std::move(location), [&](T& child) { field(index, child); });
  }
};

std::optional<JsonKind> JsonTreeReader::peek_kind() {
  if (failed()) return std::nullopt;
  switch (value_->type()) {
    case Json::value_t::boolean: return JsonKind::Bool;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float: return JsonKind::Number;
    case Json::value_t::string: return JsonKind::String;
    case Json::value_t::array:
    case Json::value_t::binary: return JsonKind::Array;
    case Json::value_t::object: return JsonKind::Object;
    case Json::value_t::null:
    case Json::value_t::discarded: return JsonKind::Null;
  }
  return JsonKind::Null;
}

std::string JsonTreeReader::read_string(std::string_view expected) {
  if (failed()) return {};
  if (value_->is_string()) return value_->get<std::string>();
  Impl::invalid_type_here(*this, expected);
  return {};
}

bool JsonTreeReader::read_bool() {
  if (failed()) return false;
  if (value_->is_boolean()) return value_->get<bool>();
  Impl::invalid_type_here(*this, "a boolean");
  return false;
}

std::uint64_t JsonTreeReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (failed()) return 0;
  const Json& v = *value_;
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const std::uint64_t u = v.is_number_unsigned()
                                ? v.get<std::uint64_t>()
                                : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (u <= max) return u;
    Impl::data_error(*this, invalid_value(integer_text(u), expected));
    return 0;
  }
  if (v.is_number_integer()) {
    Impl::data_error(*this, invalid_value(integer_text(v.get<std::int64_t>()), expected));
    return 0;
  }
  Impl::invalid_type_here(*this, expected);
  return 0;
}

std::int64_t JsonTreeReader::read_signed(std::int64_t min, std::int64_t max,
                                         std::string_view expected) {
  if (failed()) return 0;
  const Json& v = *value_;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (max >= 0 && u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
    Impl::data_error(*this, invalid_value(integer_text(u), expected));
    return 0;
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i >= min && i <= max) return i;
    Impl::data_error(*this, invalid_value(i >= 0 ? integer_text(static_cast<std::uint64_t>(i))
                                                 : integer_text(i),
                                          expected));
    return 0;
  }
  Impl::invalid_type_here(*this, expected);
  return 0;
}

double JsonTreeReader::read_f64() {
  if (failed()) return 0;
  if (value_->is_number()) return value_->get<double>();
  Impl::invalid_type_here(*this, "f64");
  return 0;
}

Json JsonTreeReader::read_value(JsonDuplicateKeys) {
  if (failed()) return {};
  return *value_;
}

void JsonTreeReader::skip_value() {}

bool JsonTreeReader::read_null() {
  if (failed()) return false;
  return value_->is_null();
}

void JsonTreeReader::read_list(JsonFn<void(JsonValueReader&)> element,
                               std::string_view expected) {
  if (failed()) return;
  if (!value_->is_array()) {
    Impl::invalid_type_here(*this, expected);
    return;
  }
  std::size_t i = 0;
  for (const Json& item : *value_) {
    Impl::with_child(*this, item, Impl::child_location(*this, i++),
                     [&](JsonTreeReader& child) { element(child); });
    if (failed()) return;
  }
}

void JsonTreeReader::read_map(JsonFn<void(std::string key, JsonValueReader&)> entry,
                              std::string_view expected) {
  if (failed()) return;
  if (!value_->is_object()) {
    Impl::invalid_type_here(*this, expected);
    return;
  }
  for (const auto& [key, item] : value_->items()) {
    Impl::with_child(*this, item, Impl::child_location(*this, key),
                     [&](JsonTreeReader& child) { entry(key, child); });
    if (failed()) return;
  }
}

void JsonTreeReader::read_record(const JsonRecordSpec& spec,
                                 JsonFn<void(std::size_t field, JsonValueReader&)> field) {
  if (failed()) return;
  const Json& v = *value_;
  if (v.is_object()) {
    std::vector<bool> seen(spec.fields.size(), false);
    // Members come in byte order of their keys; only aliases can repeat a field.
    for (const auto& [key, item] : v.items()) {
      const std::size_t index = find_field(spec, key);
      if (index == std::string_view::npos) continue;
      if (seen[index]) {
        Impl::data_error(*this, ticked("duplicate field", spec.fields[index].key));
        return;
      }
      seen[index] = true;
      Impl::read_field(*this, spec, index, item, Impl::child_location(*this, key), field);
      if (failed()) return;
    }
    const std::size_t missing = first_missing_required(spec, seen);
    if (missing != std::string_view::npos) {
      Impl::data_error(*this, ticked("missing field", spec.fields[missing].key));
    }
    return;
  }
  if (v.is_array() && spec.positional) {
    const std::size_t given = v.size();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i >= given) {
        std::vector<bool> seen(i, true);
        const std::size_t missing = first_missing_required(spec, seen, i);
        if (missing != std::string_view::npos) {
          Impl::data_error(*this, "invalid length " + std::to_string(missing) + ", expected " +
                                      struct_length_expected(spec));
          return;
        }
        break;
      }
      Impl::read_field(*this, spec, i, v[i], Impl::child_location(*this, i), field);
      if (failed()) return;
    }
    if (given > spec.fields.size()) {
      Impl::data_error(*this, "invalid length " + std::to_string(given) +
                                  ", expected fewer elements in array");
    }
    return;
  }
  Impl::invalid_type_here(*this, struct_expected(spec));
}

void JsonTreeReader::fail(std::string message) {
  Impl::data_error(*this, std::move(message));
}

// ---------------------------------------------------------------------------------------
// Entry points

JsonResult<Json> parse_json(std::string_view text, JsonDuplicateKeys duplicates) {
  JsonReader reader(text);
  Json value = reader.read_value(duplicates);
  reader.finish();
  if (auto error = reader.take_error()) return std::move(*error);
  return JsonResult<Json>(boost::system::in_place_value, std::move(value));
}

JsonResult<void> read_json_text(std::string_view text, JsonFn<void(JsonValueReader&)> read,
                                JsonTrailing trailing) {
  JsonReader reader(text);
  read(reader);
  if (trailing == JsonTrailing::Reject) reader.finish();
  if (auto error = reader.take_error()) return std::move(*error);
  return {};
}

JsonResult<void> read_json_value(const Json& value, JsonFn<void(JsonValueReader&)> read) {
  JsonTreeReader reader(value);
  read(reader);
  if (auto error = reader.take_error()) return std::move(*error);
  return {};
}

}  // namespace morvaine::platform
