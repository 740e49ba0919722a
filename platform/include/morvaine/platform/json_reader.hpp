#pragma once
//! Strict JSON reading with exact error texts and positions.
//!
//! Everything the daemon reads as JSON (request bodies, model replies, MCP records,
//! tool arguments) goes through one reader so that every refusal reads the same:
//!
//!     invalid type: integer `5`, expected a string at line 1 column 31
//!
//! Errors carry a message, a position (line from 1, column in bytes from the start of
//! that line, counted at the point where the reader stood when it found the fault)
//! and the location of the value being read ("agents[1].depends_on[2]").
//!
//! Two layers:
//! - `parse_json(text)`: one generic `Json` value.
//! - `JsonValueReader`: a pull reader that reads values straight into records, field by
//!   field, without building a document. `JsonReader` reads text; `JsonTreeReader`
//!   reads an already-parsed `Json` (its errors have no position).
//!
//! Errors are sticky: once a read has failed, every later read returns an empty value
//! and does nothing, so reading code can run straight through and check once at the
//! end (the `read_json_*` entry points do that check).
//!
//!     struct SteerBody { std::string message; std::optional<std::uint32_t> limit; };
//!     constexpr JsonFieldSpec kSteerFields[] = {
//!         {"message", JsonFieldRule::Required}, {"limit", JsonFieldRule::Optional}};
//!     constexpr JsonRecordSpec kSteerBody{"SteerBody", kSteerFields};
//!     void read_from_json(JsonValueReader& r, SteerBody& out) {
//!       r.read_record(kSteerBody, [&](std::size_t field, JsonValueReader& v) {
//!         switch (field) {
//!           case 0: out.message = v.read_string(); break;
//!           case 1: out.limit = v.read_u32(); break;
//!         }
//!       });
//!     }
//!     auto body = read_json_text_as<SteerBody>(text, JsonTrailing::Ignore);
//!     if (!body) reply(body.error().to_string_with_location());

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "morvaine/platform/json.hpp"

namespace morvaine::platform {

//! A reading failure.
struct JsonError {
  enum class Category {
    Syntax,  //!< not well-formed JSON where it was read (also "trailing characters")
    Data,    //!< well-formed JSON that does not fit what was asked for
    Eof,     //!< the text ended early
    Io,      //!< the source could not be read
  };

  Category category = Category::Syntax;
  std::string message;
  //! 0 when the error has no position (reading from a parsed value).
  std::size_t line = 0;
  std::size_t column = 0;
  //! Where the value being read sits: keys joined with ".", list positions as "[i]"
  //! directly after the part before them ("agents[1].depends_on[2]"). Empty for a
  //! fault of the top-level value itself.
  std::string location;

  //! "{message} at line {line} column {column}", or the message alone without a position.
  std::string to_string() const;
  //! `to_string()` preceded by "{location}: " when there is a location.
  std::string to_string_with_location() const;

  bool is_data() const { return category == Category::Data; }
  //! Syntax and premature end: the text is not well-formed JSON.
  bool is_syntax() const { return category == Category::Syntax || category == Category::Eof; }

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

//! Lets `boost::system::result<T, JsonError>::value()` throw on an error.
[[noreturn]] void throw_exception_from_error(const JsonError& error,
                                             const boost::source_location& location);

//! Note: `Json` converts implicitly to almost anything, so a `JsonResult<Json>` is
//! built from a value with `boost::system::in_place_value`.
template <typename T>
using JsonResult = boost::system::result<T, JsonError>;

//! What happens to repeated keys in one object of a generic value.
enum class JsonDuplicateKeys {
  LastWins,  //!< the later value replaces the earlier one
  Reject,    //!< a data error "duplicate field `{key}`"
};

//! What may follow the one value of a text.
enum class JsonTrailing {
  Reject,  //!< white space only; anything else is "trailing characters"
  Ignore,  //!< the text after the value is not examined
};

//! Whether a text's UTF-8 is still to be judged by the reader.
enum class JsonUtf8 {
  Check,    //!< every string read or checked is judged ("invalid unicode code point")
  Checked,  //!< the caller found the whole text valid UTF-8: no string is judged again
};

//! Parses one JSON value. Trailing white space is allowed, anything else after the value
//! is "trailing characters". Arrays and objects nest at most 127 deep ("recursion limit
//! exceeded"). Integers that fit are kept as unsigned or signed 64-bit values; a number
//! with a fraction or an exponent, minus zero, and integers beyond the 64-bit ranges
//! are floating-point. Strings must be valid UTF-8 ("invalid unicode code point").
JsonResult<Json> parse_json(std::string_view text,
                            JsonDuplicateKeys duplicates = JsonDuplicateKeys::LastWins);

//! The kinds of JSON value.
enum class JsonKind { Null, Bool, Number, String, Array, Object };

//! How a record's field treats absence and null.
enum class JsonFieldRule {
  Required,   //!< absent: "missing field `{}`"; null: an invalid type (unless the
              //!< field's own reading accepts null, e.g. `read_value`)
  Optional,   //!< absent or null: the callback is not called and the field stays empty
  Defaulted,  //!< absent: the callback is not called; null reaches the callback and is
              //!< refused by the field's reading
};

struct JsonFieldSpec {
  std::string_view key;
  JsonFieldRule rule = JsonFieldRule::Required;
  //! Further keys that fill the same field; a second of them in one object is a
  //! duplicate of `key` ("duplicate field `{key}`").
  std::span<const std::string_view> aliases = {};
};

//! A record as the reader sees it. Keys are compared byte for byte after escapes are
//! resolved; keys not listed are read for well-formedness and skipped.
struct JsonRecordSpec {
  //! Named in messages as "struct {name}".
  std::string_view name;
  std::span<const JsonFieldSpec> fields;
  //! Whether a JSON array of the field values in declared order is accepted too.
  bool positional = true;
};

//! A non-owning reference to a callable; used for the reader's callbacks so that
//! reading never allocates for them.
template <typename Signature>
class JsonFn;

template <typename R, typename... Args>
class JsonFn<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, JsonFn> &&
             std::is_invocable_r_v<R, F&, Args...>)
  JsonFn(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

//! Reads one JSON value (and what it contains) into the caller's data.
//!
//! Each read consumes exactly one value. On a failure the reader records the first
//! error (with its position and location) and every later call does nothing and
//! returns an empty value.
class JsonValueReader {
 public:
  virtual ~JsonValueReader() = default;

  bool failed() const { return error_.has_value(); }
  const std::optional<JsonError>& error() const { return error_; }
  std::optional<JsonError> take_error() { return std::exchange(error_, std::nullopt); }

  //! The kind of the next value, without consuming it; nullopt (and an error) when
  //! there is no value ("EOF while parsing a value", "expected value").
  virtual std::optional<JsonKind> peek_kind() = 0;

  //! A string, escapes resolved. Expected text for messages: "a string" unless given.
  virtual std::string read_string(std::string_view expected = "a string") = 0;
  //! A string judged exactly as `read_string` judges it (escapes, surrogate pairs,
  //! UTF-8: the same error at the same position) but not kept: nothing is copied.
  virtual void check_string(std::string_view expected = "a string") = 0;
  //! A string that the reading only passes on (a message's text): `read_string` while
  //! the reader keeps text (the default), `check_string` and an empty result after
  //! `keep_text(false)`. Lets one record reading serve both a caller that needs the
  //! values and one that only needs the verdict on the text.
  std::string read_text(std::string_view expected = "a string") {
    if (keep_text_) return read_string(expected);
    check_string(expected);
    return {};
  }
  //! Whether `read_text` keeps what it reads; returns the previous setting.
  bool keep_text(bool keep) { return std::exchange(keep_text_, keep); }
  //! `true` or `false` ("a boolean").
  virtual bool read_bool() = 0;
  //! An integer within [0, max]: a negative or larger integer is "invalid value", a
  //! floating-point number or another type "invalid type".
  virtual std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) = 0;
  //! An integer within [min, max], as `read_unsigned`.
  virtual std::int64_t read_signed(std::int64_t min, std::int64_t max,
                                   std::string_view expected) = 0;
  //! Any number; integers are converted to the nearest double ("f64").
  virtual double read_f64() = 0;
  //! Any JSON value, of any kind (null included), nested at most to the depth limit.
  virtual Json read_value(JsonDuplicateKeys duplicates = JsonDuplicateKeys::LastWins) = 0;
  //! Reads any well-formed value and discards it; nesting depth is not limited.
  virtual void skip_value() = 0;
  //! When the next value is `null`, consumes it and returns true.
  virtual bool read_null() = 0;

  //! An array: `element` is called once per element, with that element's position
  //! added to the location. Expected text "a sequence" unless given.
  virtual void read_list(JsonFn<void(JsonValueReader&)> element,
                         std::string_view expected = "a sequence") = 0;
  //! An object read as a map: `entry` is called with each key in the order written.
  //! Repeated keys reach `entry` again (serde's maps keep the last; the caller
  //! decides). Expected text "a map".
  virtual void read_map(JsonFn<void(std::string key, JsonValueReader&)> entry,
                        std::string_view expected = "a map") = 0;
  //! A record in object form (or positional form when `positional` is set): `field` is
  //! called with the index of each field given (see `JsonFieldRule`), and the reader
  //! positioned on its value; a callback that reads nothing has the value skipped.
  //! Any other value is "invalid type: {}, expected struct {}". Object form: a listed
  //! key given twice is "duplicate field `{}`" (found on the second key, before its
  //! value), an absent required key "missing field `{}`" (at the closing brace, the
  //! first in field order). Positional form: an array ending before a required field
  //! is "invalid length {position of that field}, expected struct {} with {} elements"; more
  //! values than fields are "trailing characters" (read from a parsed value:
  //! "invalid length {}, expected fewer elements in array").
  virtual void read_record(const JsonRecordSpec& spec,
                           JsonFn<void(std::size_t field, JsonValueReader&)> field) = 0;

  //! A string naming one of `variants`; returns its index, or `variants.size()` after
  //! a failure. Another string is "unknown variant `{}`, expected {}" (placed just
  //! after the string); another kind of value an invalid type, "string or map".
  std::size_t read_variant(std::span<const std::string_view> variants);

  //! Records a data error (for a value that reads but is not acceptable) at the
  //! current position and location, unless an error was recorded already.
  virtual void fail(std::string message) = 0;

  // Convenience forms with the standard expected texts.
  std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_unsigned(UINT32_MAX, "u32")); }
  std::uint64_t read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  std::size_t read_usize() { return static_cast<std::size_t>(read_unsigned(SIZE_MAX, "usize")); }
  std::int64_t read_i64() { return read_signed(INT64_MIN, INT64_MAX, "i64"); }
  std::int32_t read_i32() {
    return static_cast<std::int32_t>(read_signed(INT32_MIN, INT32_MAX, "i32"));
  }

  //! `read(x)` with `x` one of: std::string, bool, std::uint32_t, std::uint64_t (as
  //! "u64"), std::int64_t, double, Json, std::optional<T> (null -> nullopt),
  //! std::vector<T>, std::map<std::string, T> (last of repeated keys wins), or any
  //! type with a `read_from_json(JsonValueReader&, T&)` found by argument lookup.
  template <typename T>
  void read(T& out);

 protected:
  JsonValueReader() = default;
  JsonValueReader(const JsonValueReader&) = default;
  JsonValueReader& operator=(const JsonValueReader&) = default;

  std::optional<JsonError> error_;
  bool keep_text_ = true;
};

//! Reads JSON text. Line and column follow serde_json: the column counts bytes from the
//! start of the line up to where the reader stood when it found the fault (empty
//! input: line 1 column 0).
class JsonReader final : public JsonValueReader {
 public:
  explicit JsonReader(std::string_view text, JsonUtf8 utf8 = JsonUtf8::Check)
      : text_(text), utf8_checked_(utf8 == JsonUtf8::Checked) {}

  std::optional<JsonKind> peek_kind() override;
  std::string read_string(std::string_view expected = "a string") override;
  void check_string(std::string_view expected = "a string") override;
  bool read_bool() override;
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override;
  std::int64_t read_signed(std::int64_t min, std::int64_t max,
                           std::string_view expected) override;
  double read_f64() override;
  Json read_value(JsonDuplicateKeys duplicates = JsonDuplicateKeys::LastWins) override;
  void skip_value() override;
  bool read_null() override;
  void read_list(JsonFn<void(JsonValueReader&)> element,
                 std::string_view expected = "a sequence") override;
  void read_map(JsonFn<void(std::string key, JsonValueReader&)> entry,
                std::string_view expected = "a map") override;
  void read_record(const JsonRecordSpec& spec,
                   JsonFn<void(std::size_t field, JsonValueReader&)> field) override;
  void fail(std::string message) override;

  //! After the one value: only white space may follow ("trailing characters").
  void finish();
  //! Bytes consumed so far.
  std::size_t offset() const { return index_; }

  struct Impl;

 private:
  friend struct Impl;
  std::string_view text_;
  //! The whole text is known to be valid UTF-8, so is every part between two quotes.
  bool utf8_checked_ = false;
  std::size_t index_ = 0;
  //! Nesting levels still allowed; at 0 the next array or object is refused.
  int remaining_depth_ = 128;
  //! The location of the value being read, one part per level.
  struct PathPart {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };
  std::vector<PathPart> path_;
};

//! Reads an already-parsed value with the same rules and messages as `JsonReader`;
//! errors have no position.
class JsonTreeReader final : public JsonValueReader {
 public:
  explicit JsonTreeReader(const Json& value) : value_(&value) {}

  std::optional<JsonKind> peek_kind() override;
  std::string read_string(std::string_view expected = "a string") override;
  void check_string(std::string_view expected = "a string") override;
  bool read_bool() override;
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override;
  std::int64_t read_signed(std::int64_t min, std::int64_t max,
                           std::string_view expected) override;
  double read_f64() override;
  Json read_value(JsonDuplicateKeys duplicates = JsonDuplicateKeys::LastWins) override;
  void skip_value() override;
  bool read_null() override;
  void read_list(JsonFn<void(JsonValueReader&)> element,
                 std::string_view expected = "a sequence") override;
  void read_map(JsonFn<void(std::string key, JsonValueReader&)> entry,
                std::string_view expected = "a map") override;
  void read_record(const JsonRecordSpec& spec,
                   JsonFn<void(std::size_t field, JsonValueReader&)> field) override;
  void fail(std::string message) override;

  struct Impl;

 private:
  friend struct Impl;
  //! A reader for one element or member; its error is handed to the parent after use.
  JsonTreeReader(const Json& value, std::string location)
      : value_(&value), location_(std::move(location)) {}

  const Json* value_;
  std::string location_;
};

//! How a found value is named in messages: "null", "boolean `true`", "integer `-3`",
//! "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);
std::string describe_json_string(std::string_view text);
std::string describe_json_float(double value);

// ---------------------------------------------------------------------------------------
// Records bound by name. Each field carries its own reading next to its key, so adding,
// removing or reordering a field cannot make another field's value land in the wrong
// member (as a `switch` on field positions can).
//
//     constexpr auto kSteerBody = json_record<SteerBody>("SteerBody", {
//         json_member<&SteerBody::message>("message"),
//         json_member<&SteerBody::limit>("limit", JsonFieldRule::Optional),
//         {{"mode", JsonFieldRule::Defaulted},
//          [](JsonValueReader& v, SteerBody& o) { o.mode = v.read_string("a mode"); }},
//     });
//     void read_from_json(JsonValueReader& r, SteerBody& out) { kSteerBody.read(r, out); }

//! One field of `Out`: how the reader sees it, and what fills it.
template <typename Out>
struct JsonField {
  JsonFieldSpec spec;
  void (*read)(JsonValueReader&, Out&) = nullptr;
};

namespace detail {
template <typename M>
struct JsonMemberTraits;
template <typename C, typename T>
struct JsonMemberTraits<T C::*> {
  using Class = C;
};
template <auto Member>
void read_json_member(JsonValueReader& r, typename JsonMemberTraits<decltype(Member)>::Class& out) {
  r.read(out.*Member);
}
}  // namespace detail

//! A field read into `Member` with `JsonValueReader::read`.
template <auto Member>
constexpr JsonField<typename detail::JsonMemberTraits<decltype(Member)>::Class> json_member(
    std::string_view key, JsonFieldRule rule = JsonFieldRule::Required,
    std::span<const std::string_view> aliases = {}) {
  return {{key, rule, aliases}, &detail::read_json_member<Member>};
}

//! A record of `N` bound fields; keep it as a `constexpr` object at namespace scope (its
//! `spec()` refers to its own field table).
template <typename Out, std::size_t N>
struct JsonRecord {
  std::string_view name;
  std::array<JsonFieldSpec, N> specs{};
  std::array<void (*)(JsonValueReader&, Out&), N> reads{};
  bool positional = true;

  constexpr JsonRecordSpec spec() const { return {name, specs, positional}; }
  //! Reads one record into `out` (fields not given keep their values).
  void read(JsonValueReader& r, Out& out) const {
    r.read_record(spec(), [&](std::size_t field, JsonValueReader& v) { reads[field](v, out); });
  }
};

//! Builds a `JsonRecord` from its fields in declared order; `positional`: whether the
//! array form is accepted too.
template <typename Out, std::size_t N>
constexpr JsonRecord<Out, N> json_record(std::string_view name, const JsonField<Out> (&fields)[N],
                                         bool positional = true) {
  JsonRecord<Out, N> record;
  record.name = name;
  record.positional = positional;
  for (std::size_t i = 0; i < N; ++i) {
    record.specs[i] = fields[i].spec;
    record.reads[i] = fields[i].read;
  }
  return record;
}

//! Reads one value of `text` with `read`; with `JsonTrailing::Reject` only white space
//! may follow it. Returns the first error. `JsonUtf8::Checked` only when the caller has
//! judged the whole text valid UTF-8 already.
JsonResult<void> read_json_text(std::string_view text, JsonFn<void(JsonValueReader&)> read,
                                JsonTrailing trailing = JsonTrailing::Reject,
                                JsonUtf8 utf8 = JsonUtf8::Check);
//! Reads a parsed value with `read`; errors have no position.
JsonResult<void> read_json_value(const Json& value, JsonFn<void(JsonValueReader&)> read);

template <typename T>
JsonResult<T> read_json_text_as(std::string_view text,
                                JsonTrailing trailing = JsonTrailing::Reject) {
  T out{};
  auto done = read_json_text(text, [&](JsonValueReader& r) { r.read(out); }, trailing);
  if (!done) return done.error();
  return JsonResult<T>(boost::system::in_place_value, std::move(out));
}

template <typename T>
JsonResult<T> read_json_value_as(const Json& value) {
  T out{};
  auto done = read_json_value(value, [&](JsonValueReader& r) { r.read(out); });
  if (!done) return done.error();
  return JsonResult<T>(boost::system::in_place_value, std::move(out));
}

// ---------------------------------------------------------------------------------------
// `JsonValueReader::read` for the standard types.

inline void read_from_json(JsonValueReader& r, std::string& out) { out = r.read_string(); }
inline void read_from_json(JsonValueReader& r, bool& out) { out = r.read_bool(); }
inline void read_from_json(JsonValueReader& r, std::uint32_t& out) { out = r.read_u32(); }
inline void read_from_json(JsonValueReader& r, std::uint64_t& out) { out = r.read_u64(); }
inline void read_from_json(JsonValueReader& r, std::int64_t& out) { out = r.read_i64(); }
inline void read_from_json(JsonValueReader& r, std::int32_t& out) { out = r.read_i32(); }
inline void read_from_json(JsonValueReader& r, double& out) { out = r.read_f64(); }
inline void read_from_json(JsonValueReader& r, Json& out) { out = r.read_value(); }

template <typename T>
void read_from_json(JsonValueReader& r, std::optional<T>& out) {
  if (r.read_null()) {
    out.reset();
    return;
  }
  T value{};
  r.read(value);
  out = std::move(value);
}

template <typename T>
void read_from_json(JsonValueReader& r, std::vector<T>& out) {
  out.clear();
  r.read_list([&](JsonValueReader& element) {
    T value{};
    element.read(value);
    out.push_back(std::move(value));
  });
}

template <typename T>
void read_from_json(JsonValueReader& r, std::map<std::string, T>& out) {
  out.clear();
  r.read_map([&](std::string key, JsonValueReader& entry) {
    T value{};
    entry.read(value);
    out.insert_or_assign(std::move(key), std::move(value));
  });
}

template <typename T>
void JsonValueReader::read(T& out) {
  read_from_json(*this, out);
}

}  // namespace morvaine::platform
