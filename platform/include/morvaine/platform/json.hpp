#pragma once
//! JSON values and writers.
//!
//! `Json` is the generic value: its objects keep keys in ascending byte order, so the
//! compact text of a value never depends on the order its keys were written in.
//! Records of the daemon's API and files are written in their declared field order
//! with `JsonObjectWriter` (or `OrderedJson` where a record is assembled as a value).
//!
//! Text output follows one set of rules everywhere: no white space in the compact
//! form, strings escaped only where JSON requires it (quote, backslash, control
//! characters), everything else written as UTF-8 (invalid UTF-8 is replaced with
//! U+FFFD, never thrown on), and floating-point numbers in their shortest
//! round-trip form with a fraction or exponent (`0.0`, `1.5`, `1e100`, `1e-7`).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvaine::platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

//! Compact JSON text of a value.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
//! Pretty JSON text: two-space indent, `": "` after keys, `[]`/`{}` for empty containers.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

//! Appends the compact JSON text of a value.
void write_json(std::string& out, const Json& value);
void write_json(std::string& out, const OrderedJson& value);
//! Appends a JSON string literal.
void write_json_string(std::string& out, std::string_view text);
//! Appends a double in the shortest form that reads back as the same value, always with
//! a fraction or an exponent; NaN and infinities are written as `null`.
void write_json_f64(std::string& out, double value);
std::string format_f64(double value);

//! Writes one JSON object field by field, in the order of the calls.
//!
//!     std::string out;
//!     JsonObjectWriter w(out);
//!     w.field("id", id).field("count", n).optional("label", label);
//!     w.close();
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  JsonObjectWriter& field(std::string_view key, std::string_view value) {
    write_json_string(key_(key), value);
    return *this;
  }
  JsonObjectWriter& field(std::string_view key, const std::string& value) {
    return field(key, std::string_view(value));
  }
  JsonObjectWriter& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  JsonObjectWriter& field(std::string_view key, bool value) {
    key_(key).append(value ? "true" : "false");
    return *this;
  }
  JsonObjectWriter& field(std::string_view key, std::uint64_t value) {
    key_(key).append(std::to_string(value));
    return *this;
  }
  JsonObjectWriter& field(std::string_view key, std::uint32_t value) {
    return field(key, static_cast<std::uint64_t>(value));
  }
  JsonObjectWriter& field(std::string_view key, std::int64_t value) {
    key_(key).append(std::to_string(value));
    return *this;
  }
  JsonObjectWriter& field(std::string_view key, std::int32_t value) {
    return field(key, static_cast<std::int64_t>(value));
  }
  JsonObjectWriter& field(std::string_view key, double value) {
    write_json_f64(key_(key), value);
    return *this;
  }
  JsonObjectWriter& field(std::string_view key, const Json& value) {
    write_json(key_(key), value);
    return *this;
  }
  JsonObjectWriter& field(std::string_view key, const OrderedJson& value) {
    write_json(key_(key), value);
    return *this;
  }
  JsonObjectWriter& null_field(std::string_view key) {
    key_(key).append("null");
    return *this;
  }
  //! Writes the key and returns the output for a value the caller writes itself
  //! (a nested record or list).
  std::string& raw_field(std::string_view key) { return key_(key); }

  //! A field that is left out entirely when it holds no value.
  template <typename Optional>
  JsonObjectWriter& optional(std::string_view key, const Optional& value) {
    if (value) field(key, *value);
    return *this;
  }

  void close() { out_.push_back('}'); }

 private:
  std::string& key_(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_json_string(out_, key);
    out_.push_back(':');
    return out_;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace morvaine::platform
