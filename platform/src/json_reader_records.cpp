// Records: which key or position fills which field, fields given twice, required fields
// missing, and arrays too short or too long. The text reader and the reader of parsed
// values walk their values differently; each hands the one binding here a cursor over
// its own value, so that the rules and the messages exist once.

#include <string>
#include <string_view>
#include <vector>

#include "json_reader_impl.hpp"

namespace morvaine::platform {

using namespace json_detail;

namespace {

using FieldFn = JsonFn<void(std::size_t, JsonValueReader&)>;
constexpr std::size_t kNoField = std::string_view::npos;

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

//! The index of the field named `key` (its own key or an alias), or `kNoField`.
std::size_t find_field(const JsonRecordSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const JsonFieldSpec& f = spec.fields[i];
    // Length first: most keys differ in length, and comparing it is one instruction.
    if (f.key.size() == key.size() && f.key == key) return i;
    for (std::string_view alias : f.aliases) {
      if (alias.size() == key.size() && alias == key) return i;
    }
  }
  return kNoField;
}

//! The first required field at or after `from`.
std::size_t first_required_from(const JsonRecordSpec& spec, std::size_t from) {
  for (std::size_t i = from; i < spec.fields.size(); ++i) {
    if (spec.fields[i].rule == JsonFieldRule::Required) return i;
  }
  return kNoField;
}

//! The first required field that `seen` does not hold.
std::size_t first_missing_required(const JsonRecordSpec& spec, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].rule == JsonFieldRule::Required && !seen[i]) return i;
  }
  return kNoField;
}

//! Field `index` from `v`. An optional field's null is consumed and leaves the field
//! as it was, without calling `field`.
void read_field(const JsonRecordSpec& spec, std::size_t index, JsonValueReader& v, FieldFn field) {
  if (spec.fields[index].rule == JsonFieldRule::Optional && v.read_null()) return;
  if (v.failed()) return;
  field(index, v);
}

// A cursor walks one record of its reader's value:
//   object form: `next_key()` names the next member (null at the end or after an
//   error); then `skip_member()` passes over its value, or `member(read)` reads it
//   with `read`; `end_object()` after the last member;
//   positional form: `next_element()` is 1 before each value, 0 at the end of the array
//   and -1 after an error; `element(i, read)` reads value `i`; `end_array(fields)` ends
//   an array that was read as far as the record has fields;
//   `record_fault(message)`: a fault of the record as a whole, found inside it;
//   `fail(message)`: a fault found after it; `failed()`.

template <typename Cursor>
void bind_object(Cursor& c, const JsonRecordSpec& spec, FieldFn field) {
  std::vector<bool> seen(spec.fields.size(), false);
  while (const std::string* key = c.next_key()) {
    const std::size_t index = find_field(spec, *key);
    if (index == kNoField) {
      c.skip_member();
    } else if (seen[index]) {
      c.record_fault(ticked("duplicate field", spec.fields[index].key));
      return;
    } else {
      seen[index] = true;
      c.member([&](JsonValueReader& v) { read_field(spec, index, v, field); });
    }
    if (c.failed()) return;
  }
  if (c.failed()) return;
  c.end_object();
  const std::size_t missing = first_missing_required(spec, seen);
  if (missing != kNoField) c.fail(ticked("missing field", spec.fields[missing].key));
}

template <typename Cursor>
void bind_array(Cursor& c, const JsonRecordSpec& spec, FieldFn field) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const int more = c.next_element();
    if (more < 0) return;
    if (more == 0) {
      // Like serde, the length named is the position of the missing field, which is
      // further on than the values given when defaulted fields come before it.
      const std::size_t missing = first_required_from(spec, i);
      if (missing != kNoField) {
        c.record_fault("invalid length " + std::to_string(missing) + ", expected " +
                       struct_length_expected(spec));
        return;
      }
      break;
    }
    c.element(i, [&](JsonValueReader& v) { read_field(spec, i, v, field); });
    if (c.failed()) return;
  }
  c.end_array(spec.fields.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text

//! Stands inside the record's `{` or `[`, which is consumed already.
struct JsonReader::Impl::RecordCursor {
  R& r;
  bool in_array = false;
  bool first = true;
  std::string key;

  bool failed() const { return r.failed(); }
  void fail(std::string message) { data_error(r, std::move(message)); }
  //! Data faults are placed where the reader stands after what the record's end consumes.
  void record_fault(std::string message) {
    if (in_array) {
      consume_end_seq(r);
    } else {
      consume_end_map(r);
    }
    data_error(r, std::move(message));
  }

  const std::string* next_key() { return Impl::next_key(r, first, key) > 0 ? &key : nullptr; }
  void skip_member() {
    PathScope scope(r, key);
    if (parse_colon(r)) ignore_value(r);
  }
  template <typename F>
  void member(F&& read) {
    PathScope scope(r, key);
    if (parse_colon(r)) call_for_value(r, [&] { read(r); });
  }
  void end_object() {
    ++r.index_;  // '}'
    leave(r);
  }

  int next_element() { return has_next_element(r, first); }
  template <typename F>
  void element(std::size_t i, F&& read) {
    PathScope scope(r, i);
    call_for_value(r, [&] { read(r); });
  }
  void end_array(std::size_t) {
    end_seq(r);
    leave(r);
  }
};

void JsonReader::read_record(const JsonRecordSpec& spec,
                             JsonFn<void(std::size_t field, JsonValueReader&)> field) {
  if (failed()) return;
  int c = 0;
  if (!Impl::value_start(*this, c)) return;
  if (c != '{' && c != '[') {
    Impl::invalid_type_here(*this, struct_expected(spec));
    return;
  }
  if (!Impl::enter(*this)) return;
  Impl::RecordCursor cursor{*this, c == '['};
  if (c == '{') {
    bind_object(cursor, spec, field);
  } else if (spec.positional) {
    bind_array(cursor, spec, field);
  } else {
    Impl::ws(*this);
    Impl::data_error(*this, invalid_type("sequence", struct_expected(spec)));
  }
}

// ---------------------------------------------------------------------------------------
// Parsed values

struct JsonTreeReader::Impl::RecordCursor {
  T& r;
  const Json& value;
  Json::const_iterator next{};
  Json::const_iterator end{};

  bool failed() const { return r.failed(); }
  void fail(std::string message) { data_error(r, std::move(message)); }
  void record_fault(std::string message) { data_error(r, std::move(message)); }

  const std::string* next_key() { return next == end ? nullptr : &next.key(); }
  void skip_member() { ++next; }
  template <typename F>
  void member(F&& read) {
    with_child(r, next.value(), child_location(r, next.key()), read);
    ++next;
  }
  void end_object() {}

  int next_element() { return next == end ? 0 : 1; }
  template <typename F>
  void element(std::size_t i, F&& read) {
    with_child(r, *next, child_location(r, i), read);
    ++next;
  }
  void end_array(std::size_t fields) {
    if (value.size() > fields) {
      data_error(r, "invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
    }
  }
};

void JsonTreeReader::read_record(const JsonRecordSpec& spec,
                                 JsonFn<void(std::size_t field, JsonValueReader&)> field) {
  if (failed()) return;
  const Json& v = *value_;
  if (!v.is_object() && !(v.is_array() && spec.positional)) {
    Impl::invalid_type_here(*this, struct_expected(spec));
    return;
  }
  // An object's members come in byte order of their keys; only aliases can repeat a field.
  Impl::RecordCursor cursor{*this, v, v.cbegin(), v.cend()};
  if (v.is_object()) {
    bind_object(cursor, spec, field);
  } else {
    bind_array(cursor, spec, field);
  }
}

}  // namespace morvaine::platform
