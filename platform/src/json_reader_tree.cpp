// The reader of already-parsed values: the same rules and messages as the text reader,
// without positions. Records are in json_reader_records.cpp.

#include "json_reader_impl.hpp"

namespace morvaine::platform {

using namespace json_detail;

// Only the first error is kept: once one is recorded, later failures leave it untouched, so the
// message reported always describes the earliest problem found.
void JsonTreeReader::Impl::data_error(T& r, std::string message) {
  if (r.error_) return;
  r.error_ = JsonError{JsonError::Category::Data, std::move(message), 0, 0, r.location_};
}

void JsonTreeReader::Impl::invalid_type_here(T& r, std::string_view expected) {
  // The message is built from a description of the current value and the caller's expected text,
  // and like every error here it goes through data_error.
  data_error(r, invalid_type(describe_json_value(*r.value_), expected));
}

std::string JsonTreeReader::Impl::child_location(const T& r, std::string_view key) {
  // Keys are joined with dots and a top-level key stands alone: location "a.b" with key "c" gives
  // "a.b.c", an empty location gives just "c".
  if (r.location_.empty()) return std::string(key);
  return r.location_ + "." + std::string(key);
}

std::string JsonTreeReader::Impl::child_location(const T& r, std::size_t index) {
  // Indexes are appended in brackets with no separator, so "items" with index 2 gives "items[2]"
  // and an empty location gives "[2]".
  return r.location_ + "[" + std::to_string(index) + "]";
}

std::optional<JsonKind> JsonTreeReader::peek_kind() {
  // A failed reader reports no kind at all rather than the kind of the value it still points at.
  if (failed()) return std::nullopt;
  switch (value_->type()) {
    case Json::value_t::boolean: return JsonKind::Bool;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float: return JsonKind::Number;
    case Json::value_t::string: return JsonKind::String;
    // Binary values count as arrays and discarded values as null, so each stored type maps onto
    // one of the reader's kinds.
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
  // Only a JSON string is accepted; numbers and booleans are not converted, and a mismatch records
  // a type error and yields an empty string.
  if (value_->is_string()) return value_->get<std::string>();
  Impl::invalid_type_here(*this, expected);
  return {};
}

void JsonTreeReader::check_string(std::string_view expected) {
  if (failed() || value_->is_string()) return;
  Impl::invalid_type_here(*this, expected);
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
  // Accepts unsigned numbers and signed integers that are not negative; a floating value such as
  // 3.0 falls through to a type error even when whole.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const std::uint64_t u = v.is_number_unsigned()
                                ? v.get<std::uint64_t>()
                                : static_cast<std::uint64_t>(v.get<std::int64_t>());
    // A value above max becomes a value error quoting the number, e.g. 300 against a max of 255
    // names 300 and returns 0.
    if (u <= max) return u;
    Impl::data_error(*this, invalid_value(integer_text(u), expected));
    return 0;
  }
  // Only negative integers reach here, so -5 is reported as an invalid value, not as a wrong type.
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
    // An unsigned value fits only if max is not negative and the value does not exceed it; with
    // min -128 and max 127, 200 is rejected here.
    if (max >= 0 && u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
    Impl::data_error(*this, invalid_value(integer_text(u), expected));
    return 0;
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i >= min && i <= max) return i;
    // Non-negative values are printed through the unsigned overload, so the text for 200 is the
    // same however it was stored.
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
  // The duplicate-keys choice has no effect here; the current value is returned as a copy.
  return *value_;
}

void JsonTreeReader::skip_value() {}

bool JsonTreeReader::read_null() {
  // A non-null value is no error: it yields false and leaves the reader able to read the value as
  // another type.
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
  // Each element gets a child reader whose location carries its index, so an error inside element
  // 3 of "xs" is located at "xs[3]".
  std::size_t i = 0;
  for (const Json& item : *value_) {
    Impl::with_child(*this, item, Impl::child_location(*this, i++),
                     [&](JsonTreeReader& child) { element(child); });
    // Stops at the first element that leaves this reader failed; later elements are never visited.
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

void JsonTreeReader::fail(std::string message) {
  // Lets callback code report its own data errors under the same first-error rule.
  Impl::data_error(*this, std::move(message));
}

}  // namespace morvaine::platform
