// The strict JSON reader: errors, descriptions of found values, and the entry points.
// The text reader is in json_reader_lexer.cpp (numbers in json_reader_numbers.cpp), the
// reader of parsed values in json_reader_tree.cpp, and the binding of records, which
// both share, in json_reader_records.cpp.

#include "morvaine/platform/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "json_reader_impl.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::platform {

using namespace json_detail;

namespace json_detail {

// Used for a value of the wrong kind; `invalid_value` is for the right kind out of range, as
// `read_unsigned` shows.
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

}  // namespace json_detail

// ---------------------------------------------------------------------------------------
// Errors and descriptions

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The path of the value is prefixed when known, as in "agents[1]: invalid type: …".
std::string JsonError::to_string_with_location() const {
  if (location.empty()) return to_string();
  return location + ": " + to_string();
}

// The source location is ignored, and the error is thrown as `std::runtime_error` carrying its
// located text.
void throw_exception_from_error(const JsonError& error, const boost::source_location&) {
  throw std::runtime_error(error.to_string_with_location());
}

std::string describe_json_float(double value) {
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  // Shortest round-trip digits, written out in plain decimal notation (never with an
  // exponent) and always with a decimal point: 1e3 is "1000.0", 1e-7 "0.0000001".
  char buf[64];
  // This takes the shortest round-trip digits in scientific form. Example: 1e3 gives "1e+03",
  // mantissa "1", exponent 3, point 4 >= 1, so the result is "1000.0".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string mantissa;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    // The sign is taken from the mantissa part, and only its digits are kept, so the decimal point
    // is dropped.
    if (c == '-') negative = true;
    if (is_digit(c)) mantissa += c;
  }
  int exponent = 0;
  // `from_chars` accepts a leading '-' but not '+', so a '+' is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // The value is 0.mantissa * 10^(exponent + 1).
  const int point = exponent + 1;
  std::string digits = negative ? "-" : "";
  // Example: 1e-7 gives exponent -7 and point -6, so "0." then six zeros then "1". Zero gives
  // mantissa "0" and point 1, which is "0.0".
  if (point <= 0) {
    digits += "0.";
    digits.append(static_cast<std::size_t>(-point), '0');
    digits += mantissa;
  } else if (static_cast<std::size_t>(point) >= mantissa.size()) {
    digits += mantissa;
    digits.append(static_cast<std::size_t>(point) - mantissa.size(), '0');
    digits += ".0";
  } else {
    // Example: 12.5 gives "1.25e+01", point 2 < 3, so "12" then "." then "5".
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
          // Other control bytes and DEL take the braced hex form, and printable ASCII is copied as
          // is.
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
    // The C1 controls U+0080 to U+009F are escaped, and every other decoded character is copied as
    // its original bytes.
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
    // Binary values are described as "sequence", the same word `invalid_type_here` uses for an
    // array.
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
  // A variant is named by a string. The return value is its index, with `variants.size()` meaning
  // no match or a failed read.
  const std::string name = read_string("string or map");
  if (failed()) return variants.size();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  // Examples of the message: one variant gives "expected `a`", two give "expected `a` or `b`", and
  // three or more give "expected one of `a`, `b`, `c`".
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
// Entry points

JsonResult<Json> parse_json(std::string_view text, JsonDuplicateKeys duplicates) {
  JsonReader reader(text);
  // Only one value is read, so `finish` then rejects anything but white space after it. A recorded
  // error takes precedence over the value.
  Json value = reader.read_value(duplicates);
  reader.finish();
  if (auto error = reader.take_error()) return std::move(*error);
  return JsonResult<Json>(boost::system::in_place_value, std::move(value));
}

JsonResult<void> read_json_text(std::string_view text, JsonFn<void(JsonValueReader&)> read,
                                JsonTrailing trailing, JsonUtf8 utf8) {
  JsonReader reader(text, utf8);
  read(reader);
  // With trailing text allowed, whatever follows the value the callback read is left unread.
  if (trailing == JsonTrailing::Reject) reader.finish();
  if (auto error = reader.take_error()) return std::move(*error);
  return {};
}

JsonResult<void> read_json_value(const Json& value, JsonFn<void(JsonValueReader&)> read) {
  // The value is already parsed, so there is no text and no trailing check.
  JsonTreeReader reader(value);
  read(reader);
  if (auto error = reader.take_error()) return std::move(*error);
  return {};
}

}  // namespace morvaine::platform
