/*
 * Two readings of the same model-written JSON: `read_json_value` parses it with a repeated key
 * keeping its last value and gives nothing on failure, and `find_repeated_keys` walks the text
 * through the SAX interface to report which keys repeated, so a caller can see what the first
 * reading merged. `RepeatedKeyFinder` keeps a stack of frames, one per open object or array, whose
 * role says whether its keys are tracked: only the top-level object and the objects directly
 * inside its "tools" array.
 */
#include "loose_json.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "morvaine/platform/json_reader.hpp"

namespace morvaine::agent_runtime::detail {
namespace {

using platform::Json;

bool has(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

//! Walks the text without building a value and notes the repeated keys of the objects
//! the strict reading looks at. Only their keys are kept; objects hold few keys.
class RepeatedKeyFinder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit RepeatedKeyFinder(RepeatedKeys& out) : out_(out) {}

  // Each scalar goes through `value()`, whose only work is counting elements of the "tools" array
  // so that a later object there knows its index.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }

  bool start_object(std::size_t) { return open(/*is_array=*/false); }
  bool start_array(std::size_t) { return open(/*is_array=*/true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A key is listed as repeated once however often it recurs; `key_` holds the latest key so
  // `open()` can tell when an array is the value of "tools".
  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (f.role == Role::root || f.role == Role::tools_element) {
      std::vector<std::string>& repeated =
          f.role == Role::root ? out_.top : out_.tools[f.element];
      if (has(f.keys, k)) {
        if (!has(repeated, k)) repeated.push_back(k);
      } else {
        f.keys.push_back(k);
      }
    }
    key_ = std::move(k);
    return true;
  }

  // Returning false stops the walk at the first syntax error; the keys found up to there are still
  // returned.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Role { root, tools_array, tools_element, other };
  struct Frame {
    Role role;
    std::size_t element = 0;  // elements seen (tools_array) or own index (tools_element)
    std::vector<std::string> keys;
  };

  bool value() {
    if (!stack_.empty() && stack_.back().role == Role::tools_array) ++stack_.back().element;
    return true;
  }

  bool open(bool is_array) {
    Role role = Role::other;
    std::size_t element = 0;
    if (stack_.empty()) {
      // A top-level array gets the `other` role, so none of its keys are tracked.
      role = is_array ? Role::other : Role::root;
    } else {
      Frame& parent = stack_.back();
      // In {"tools":[1,{"a":1,"a":2}]} the scalar 1 takes index 0 and the object index 1, so
      // `tools[1]` lists "a".
      if (parent.role == Role::root && is_array && key_ == "tools") {
        role = Role::tools_array;
        out_.tools.clear();  // a later "tools" replaces the earlier one
      } else if (parent.role == Role::tools_array) {
        element = parent.element++;
        if (!is_array) {
          role = Role::tools_element;
          // Non-object elements leave empty entries, so indices into `out_.tools` match positions
          // in the array.
          out_.tools.resize(element + 1);
        }
      }
    }
    stack_.push_back(Frame{role, element, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  RepeatedKeys& out_;
  std::vector<Frame> stack_;
  std::string key_;
};

}  // namespace

std::optional<platform::Json> read_json_value(std::string_view text) {
  auto parsed = platform::parse_json(text, platform::JsonDuplicateKeys::LastWins);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

RepeatedKeys find_repeated_keys(std::string_view object_text) {
  RepeatedKeys out;
  RepeatedKeyFinder finder(out);
  // With `strict` set, any text after the first complete value counts as a syntax error.
  Json::sax_parse(object_text, &finder, Json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  return out;
}

}  // namespace morvaine::agent_runtime::detail
