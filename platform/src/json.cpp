/*
 * Writes nlohmann JSON values, both `Json` and `OrderedJson`, as text using its own writer.
 * `write_value` walks the tree recursively. Strings pass through `write_json_string`, which
 * escapes them after a lossy UTF-8 conversion when needed. Doubles pass through `write_json_f64`,
 * which produces shortest round-trip digits and writes non-finite values as null. Compact and
 * pretty output differ only in the indent handed to `write_value`, 0 or 2 spaces per level.
 */
#include "morvaine/platform/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "morvaine/platform/text.hpp"

namespace morvaine::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_string_valid(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        // Other bytes from 0x20 up, including 0x7F and every byte from 0x80, stay in the pending
        // run and are copied unchanged. `continue` moves to the next byte of the for loop without
        // flushing.
        if (c >= 0x20) continue;
    }
    // The plain bytes before this one are flushed first, and the run then restarts just after it.
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (esc != nullptr) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

template <typename J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  // Each line starts with `indent * d` spaces; at indent 2 and depth 3 that is 6 spaces.
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out.append("null");
      return;
    case nlohmann::detail::value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return;
    case nlohmann::detail::value_t::number_integer:
      out.append(std::to_string(v.template get<std::int64_t>()));
      return;
    case nlohmann::detail::value_t::number_unsigned:
      out.append(std::to_string(v.template get<std::uint64_t>()));
      return;
    case nlohmann::detail::value_t::number_float:
      write_json_f64(out, v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      write_json_string(out, v.template get_ref<const std::string&>());
      return;
    // Binary values have no JSON form, so they are written as null, the same as discarded values.
    case nlohmann::detail::value_t::binary:
      out.append("null");
      return;
    case nlohmann::detail::value_t::array: {
      // Empty containers stay on one line even in pretty mode.
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        // In pretty mode each element goes on its own line one level deeper, and the closing
        // bracket returns to the container's own depth. Compact mode adds no white space at all.
        if (indent > 0) newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      // Keys come in the container's own order: sorted for `Json` and insertion order for
      // `OrderedJson`.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        write_json_string(out, it.key());
        out.append(indent > 0 ? ": " : ":");
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  // Only text that is not valid UTF-8 is copied through `to_utf8_lossy`. Valid text is escaped in
  // place.
  if (is_valid_utf8(text)) {
    write_string_valid(out, text);
  } else {
    write_string_valid(out, to_utf8_lossy(text));
  }
}

void write_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits, then laid out as decimal text for exponents in
  // [-5, 16) and as d.ddde±x otherwise, the way ryu-based writers do.
  char buf[32];
  // Scientific format with no precision gives the shortest digits that round-trip; for example,
  // 0.1 becomes "1e-01". The longest such form of a double fits in 32 bytes, so `ec` is not
  // examined.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  std::string digits;
  // The mantissa digits are kept without the point. For example, "1.25e+02" gives digits "125",
  // and `atoi("+02")` gives `exp` 2.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // Zero is written as "0.0", or as "-0.0" for negative zero, whose sign has already been written.
  if (digits == "0") {
    out.append("0.0");
  } else if (exp >= 0 && exp < 16) {
    if (n <= exp + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
  } else if (exp < 0 && exp >= -5) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exp));
  }
}

// Same text as a JSON number, so a non-finite value gives "null" here too.
std::string format_f64(double value) {
  std::string out;
  write_json_f64(out, value);
  return out;
}

void write_json(std::string& out, const Json& value) { write_value(out, value, 0, 0); }
void write_json(std::string& out, const OrderedJson& value) { write_value(out, value, 0, 0); }

std::string to_compact(const Json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}
std::string to_compact(const OrderedJson& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}
// Pretty output uses two spaces per nesting level; the compact forms pass 0 and add no white
// space.
std::string to_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}
std::string to_pretty(const OrderedJson& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

}  // namespace morvaine::platform
