// Numbers in JSON text: their form, their kind (an integer that fits, or a double), and
// the range checks and messages that serde_json gives for them.

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "json_reader_impl.hpp"

namespace morvaine::platform {

using namespace json_detail;

namespace {

//! Whether `sig * 10 + digit` would pass `max`.
template <typename T>
bool overflows(T sig, T digit, T max) {
  // With max 2147483647, max / 10 is 214748364 and max % 10 is 7, so sig 214748364 with digit 8
  // overflows (it would be 2147483648), while digit 7 still fits exactly.
  return sig >= max / 10 && (sig > max / 10 || digit > max % 10);
}

//! Decimal magnitude of a JSON number text that the standard parser could not
//! represent: positive means too large, otherwise too small.
bool number_text_overflows(std::string_view text) {
  // Counts the decimal places of the first nonzero digit relative to the point, then adds the
  // exponent. For "1e400" the magnitude is 1 and the sum is 401, which means too large. For
  // "0.001e-400" the first nonzero fraction digit is at k = 2, so the magnitude is -2 and the sum
  // is -402, which means too small.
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
  // Only zero digits were seen, so the value is zero and cannot be too large.
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && is_digit(text[i])) {
      // Clamping at 10^12 keeps very long exponents from overflowing int64 while keeping their
      // sign's effect.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000);
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

namespace json_detail {

// Integers print exactly, and floats go through the shared float formatting.
std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return integer_text(u);
    case Kind::Signed: return integer_text(i);
    case Kind::Float: return describe_json_float(f);
  }
  return {};
}

// Integers beyond 2^53 lose precision when they become double.
double Number::as_f64() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return 0;
}

}  // namespace json_detail

// The slice runs from the number's start, including any '-', up to where the scan stopped, so
// from_chars sees the whole literal. from_chars reports overflow and underflow with the same code,
// so the digits decide which one happened.
std::optional<Number> JsonReader::Impl::float_from_text(R& r, std::size_t start, bool positive) {
  const std::string_view t = r.text_.substr(start, r.index_ - start);
  double value = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (number_text_overflows(t)) {
      error(r, kNumberOutOfRange);
      return std::nullopt;
    }
    // Underflow keeps the sign, so "-1e-400" becomes -0.0.
    value = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || std::isinf(value)) {
    error(r, kNumberOutOfRange);
    return std::nullopt;
  }
  return Number::of_float(value);
}

// The exponent digits are accumulated only to notice a 32-bit overflow. The value itself comes
// from from_chars over the whole text.
std::optional<Number> JsonReader::Impl::parse_exponent(R& r, std::size_t start, bool positive,
                                            bool zero_significand) {
  ++r.index_;  // 'e' or 'E'
  bool positive_exp = true;
  const int sign = peek(r);
  if (sign == '+' || sign == '-') {
    positive_exp = sign == '+';
    ++r.index_;
  }
  // The text ended right after 'e' or its sign.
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

// Fraction digits are folded into the significand only to learn whether any digit is nonzero. For
// "0.000e999999999999", the significand stays 0, so the huge exponent gives zero instead of an
// error.
std::optional<Number> JsonReader::Impl::parse_decimal(R& r, std::size_t start, bool positive,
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
    // A '.' with no digit after it is invalid when other text follows, and an early end of input
    // when nothing does.
    peek_error(r, r.index_ < r.text_.size() ? kInvalidNumber : kEofValue);
    return std::nullopt;
  }
  const int c = peek(r);
  if (c == 'e' || c == 'E') return parse_exponent(r, start, positive, significand == 0);
  return float_from_text(r, start, positive);
}

std::optional<Number> JsonReader::Impl::parse_number_tail(R& r, std::size_t start, bool positive,
                                               std::uint64_t significand) {
  // A positive plain integer is always unsigned.
  const int c = peek(r);
  if (c == '.') return parse_decimal(r, start, positive, significand);
  if (c == 'e' || c == 'E') return parse_exponent(r, start, positive, significand == 0);
  if (positive) return Number::of_unsigned(significand);
  // Minus zero and integers below the signed range are floating-point.
  if (significand == 0) return Number::of_float(-0.0);
  // Magnitudes up to 2^63 fit int64. For "-9223372036854775808", 0 - 2^63 wraps in uint64 to the
  // bit pattern of INT64_MIN.
  if (significand <= (std::uint64_t{1} << 63)) {
    return Number::of_signed(static_cast<std::int64_t>(0 - significand));
  }
  // Below -2^63, the value is stored as a double.
  return Number::of_float(-static_cast<double>(significand));
}

std::optional<Number> JsonReader::Impl::parse_number(R& r, bool positive, std::size_t start) {
  if (r.index_ >= r.text_.size()) {
    error(r, kEofValue);
    return std::nullopt;
  }
  const char c = r.text_[r.index_++];
  // A '0' cannot be followed by more integer digits, so "012" is refused.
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
    // Once 64 bits are exceeded, the significand is already nonzero, so later steps never treat it
    // as zero.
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

// start points at the '-', so the sign stays part of the text given to from_chars.
std::optional<Number> JsonReader::Impl::parse_any_number(R& r) {
  const std::size_t start = r.index_;
  if (peek(r) == '-') {
    ++r.index_;
    return parse_number(r, false, start);
  }
  return parse_number(r, true, start);
}

// Checks the number grammar and advances past it without building a value or checking its range.
bool JsonReader::Impl::ignore_number(R& r) {
  if (peek(r) == '-') ++r.index_;
  const int c = peek(r);
  // peek gives a negative value at the end of text, so the index advances only over a real
  // character.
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
    // As above, the index moves past the exponent's first character only if one exists. A missing
    // digit is then reported as an invalid number.
    if (d >= 0) ++r.index_;
    if (!is_digit(d)) {
      error(r, kInvalidNumber);
      return false;
    }
    while (is_digit(peek(r))) ++r.index_;
  }
  return true;
}

}  // namespace morvaine::platform
