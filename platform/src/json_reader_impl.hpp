#pragma once
// The parts of the strict JSON reader that its source files share: the message texts,
// the steps of the text reader and of the tree reader, and the number kinds the text
// reader tells apart.
//
// Messages and positions follow serde_json's parser byte for byte, because peers and
// tests compare the texts exactly. Two position rules matter throughout:
// - "here": the column of the last byte consumed (used when the fault is a byte that
//   was already read, and for data errors);
// - "at the next byte": one further, capped at the end of the text (used when the
//   fault is found by looking at a byte without consuming it).
// The reader consumes exactly what serde_json consumes before each check, so both
// rules land on the same column as the original.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvaine/platform/json_reader.hpp"

namespace morvaine::platform::json_detail {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

//! "invalid type: {found}, expected {expected}".
std::string invalid_type(std::string_view found, std::string_view expected);
//! "invalid value: {found}, expected {expected}".
std::string invalid_value(std::string_view found, std::string_view expected);
//! "{prefix} `{key}`".
std::string ticked(std::string_view prefix, std::string_view key);
//! "integer `{v}`".
std::string integer_text(std::uint64_t v);
std::string integer_text(std::int64_t v);

//! A number as the text reader found it: integers that fit stay integers.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  static Number of_unsigned(std::uint64_t v) { return {Kind::Unsigned, v, 0, 0}; }
  static Number of_signed(std::int64_t v) { return {Kind::Signed, 0, v, 0}; }
  static Number of_float(double v) { return {Kind::Float, 0, 0, v}; }

  std::string describe() const;
  double as_f64() const;
};

}  // namespace morvaine::platform::json_detail

namespace morvaine::platform {

//! The text reader's steps. Each takes the reader, reads from where it stands, and on a
//! fault records the error and returns an empty result.
struct JsonReader::Impl {
  using R = JsonReader;
  using Number = json_detail::Number;

  // -- position and errors (json_reader_lexer.cpp) ---------------------------------------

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

  //! Where the value being read sits ("agents[1].depends_on[2]").
  static std::string location(const R& r);
  static void raise(R& r, JsonError::Category category, std::string message, std::size_t at);
  //! A syntax fault at the last consumed byte.
  static void error(R& r, std::string_view message);
  //! A syntax fault at the byte looked at but not consumed.
  static void peek_error(R& r, std::string_view message);
  static void data_error(R& r, std::string message);

  // -- nesting -----------------------------------------------------------------------------

  //! Called on the opening bracket before it is consumed.
  static bool enter(R& r);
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

  // -- literals and strings ------------------------------------------------------------------

  //! The rest of `null`, `true` or `false` after its first byte was consumed.
  static bool parse_ident(R& r, std::string_view rest);
  //! What reading a string does with it.
  enum class StrUse {
    Keep,   //!< decoded into the caller's string
    Check,  //!< judged as a kept string is (escapes paired, UTF-8 valid), not copied
    Skip,   //!< checked for form only, as a skipped value: its UTF-8 is not examined
  };
  //! A string's opening quote, consumed; otherwise the error for `expected` (or the one
  //! already there) and false.
  static bool string_start(R& r, std::string_view expected);
  //! The rest of a string after its opening quote; `out` is used with `StrUse::Keep`
  //! only.
  static bool parse_str(R& r, std::string* out, StrUse use = StrUse::Keep);
  //! One escape after its backslash; `out` is null unless the text is kept.
  static bool parse_escape(R& r, std::string* out, StrUse use);
  //! A `\u` escape (and its pair) after the `u`, appended to `out` unless it is null.
  static bool parse_unicode_escape(R& r, std::string* out);
  static std::optional<std::uint16_t> decode_hex_escape(R& r);

  // -- numbers (json_reader_numbers.cpp) -------------------------------------------------------

  //! A number at the current (non-white-space) byte, which is '-' or a digit.
  static std::optional<Number> parse_any_number(R& r);
  //! A number; for a negative one the minus sign has been consumed already and
  //! `start` is its index.
  static std::optional<Number> parse_number(R& r, bool positive, std::size_t start);
  //! After the integer digits.
  static std::optional<Number> parse_number_tail(R& r, std::size_t start, bool positive,
                                                 std::uint64_t significand);
  static std::optional<Number> parse_decimal(R& r, std::size_t start, bool positive,
                                             std::uint64_t significand);
  static std::optional<Number> parse_exponent(R& r, std::size_t start, bool positive,
                                              bool zero_significand);
  //! The value of the number text that began at `start` and ends here.
  static std::optional<Number> float_from_text(R& r, std::size_t start, bool positive);
  //! A skipped number: only its form is checked, not its range.
  static bool ignore_number(R& r);

  // -- structure -----------------------------------------------------------------------------

  //! Before each array element: 1 when one follows, 0 at the closing bracket (not
  //! consumed), -1 on an error.
  static int has_next_element(R& r, bool& first);
  //! After the last element that was wanted.
  static void end_seq(R& r);
  //! What `end_seq` consumes, when a fault of the record itself has been found: data
  //! faults are placed where the reader then stands.
  static void consume_end_seq(R& r);
  static void consume_end_map(R& r);
  //! Before each key: reads it into `key` and returns 1; 0 at the closing brace (not
  //! consumed); -1 on an error.
  static int next_key(R& r, bool& first, std::string& key);
  static bool parse_colon(R& r);

  //! The next value exists and is not what was asked for: consume it as far as serde
  //! does (scalars whole, containers not at all) and report it.
  static void invalid_type_here(R& r, std::string_view expected);
  //! Skips white space before a value; false (with the error) at the end of the text.
  static bool value_start(R& r, int& c);
  //! A number for a numeric field; nullopt after an error.
  static std::optional<Number> read_number(R& r, std::string_view expected);
  static Json parse_value(R& r, JsonDuplicateKeys duplicates);
  //! Reads any value for well-formedness without keeping it.
  static void ignore_value(R& r);

  //! Hands the value to a callback; a callback that read nothing has the value skipped,
  //! so the reader never loses its place.
  template <typename F>
  static void call_for_value(R& r, F&& call) {
    ws(r);
    const std::size_t before = r.index_;
    call();
    if (!r.failed() && r.index_ == before) ignore_value(r);
  }

  // -- records ---------------------------------------------------------------------------

  //! The walk over a record's members or elements that the binding of records
  //! (json_reader_records.cpp) drives.
  struct RecordCursor;
};

//! The tree reader's steps (json_reader_tree.cpp).
struct JsonTreeReader::Impl {
  using T = JsonTreeReader;

  static void data_error(T& r, std::string message);
  static void invalid_type_here(T& r, std::string_view expected);
  static std::string child_location(const T& r, std::string_view key);
  static std::string child_location(const T& r, std::size_t index);

  //! Runs `body` on a reader for `value` and takes over its error.
  template <typename F>
  static void with_child(T& r, const Json& value, std::string location, F&& body) {
    T child(value, std::move(location));
    child.keep_text_ = r.keep_text_;
    body(child);
    if (child.error_ && !r.error_) r.error_ = std::move(child.error_);
  }

  //! The walk over a record's members or elements that the binding of records
  //! (json_reader_records.cpp) drives.
  struct RecordCursor;
};

}  // namespace morvaine::platform
