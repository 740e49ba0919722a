/*
 * Parses http and https URL strings into HttpUrl parts following the URL Standard's special-URL
 * rules, and serialises and resolves them. parse_http_url strips controls and reads the scheme. It
 * then splits the authority into percent-encoded user info, a port, and a host that parse_host
 * turns into a bracketed IPv6 literal, a dotted IPv4 address or a lowercase ASCII domain.
 * parse_path and the query and fragment encoders consume the rest. resolve_http_url writes base
 * and reference into one absolute string and hands it to parse_http_url, and href writes the
 * stored, already-encoded parts back out.
 */
#include "morvaine/platform/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <memory>

#include "morvaine/platform/text.hpp"

namespace morvaine::platform {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Assumes is_ascii_hex already accepted c; any other byte falls into the last branch.
int hex_digit(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The percent-encode sets, as byte predicates over UTF-8 (every byte of a non-ASCII
// character is above 0x7E and so in every set).
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// Each set extends the one it calls: the path set is the query set plus ?, ^, `, { and }, and the
// userinfo set adds more delimiters to it; '%' is in none of them, so escapes already in the input
// pass through unchanged.
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

// Appends to out without clearing it; each byte in the set becomes '%' and two uppercase hex
// digits, so a space (0x20) is written "%20" and each byte of a multi-byte character is escaped
// separately.
template <typename InSet>
void percent_encode(std::string& out, std::string_view text, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Hosts

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // Pieces fill left to right; compress records the piece index just past a "::", and the pieces
  // read after it are moved to the end once input runs out.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  // A leading colon is only valid as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    // More input after eight pieces fails.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex(input[p])) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit(input[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece, the first as the high byte.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single ':' must be followed by more input, so a trailing colon fails; any other character
    // after a piece also fails.
    if (at(p) == ':') {
      ++p;
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after compress to the end, back to front; e.g. "1::2" reads 1 into piece 0,
  // skips piece 1 for the "::" and reads 2 into piece 2, and the loop moves that 2 to index 7,
  // giving 1,0,0,0,0,0,0,2. Without "::" exactly eight pieces are required.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_length = 1;
  // Starting best_length at 1 means a lone zero piece is never compressed.
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The previous piece already wrote its trailing ':', so only one more is added unless the
      // run starts the address; e.g. 1,0,0,0,0,0,0,2 gives "[1::2]", and the skipped zeros stop at
      // the run's end because the run is maximal.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit always prints, so 0x00ab is "ab" and 0
      // is "0".
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x").
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" or "0X" selects hex; any other leading zero in a part of two or more characters selects
  // octal, so "010" is 8, while "0" alone stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" or "0" prefix with nothing after it is the number 0.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_digit(c));
    } else if (radix != 16 && is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Anything this large already fails the range checks; stop before overflowing.
    if (value > (std::uint64_t{1} << 40)) return value;
    value = value * radix + digit;
  }
  return value;
}

// Always returns at least one part: "a.b." gives "a", "b" and "", and an empty text gives one
// empty part, so callers may use back() without checking.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // An empty domain is not a number; otherwise one trailing empty label is dropped.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_ascii_digit(c);
  // The last label counts if it is all digits or a valid hex number with a 0x prefix; e.g.
  // "foo.09" counts, and the host then fails in parse_ipv4.
  if (digits) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is allowed; an empty label anywhere else fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // Every part but the last must fit one byte; the last fills the remaining bytes, so for n parts
  // its limit is 2^(8*(5-n)): 2^32 for one part, 256 for four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// '%' is forbidden, so an escape left after decoding, such as an invalid "%zz", rejects the host.
bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// UTS 46 processing with the URL Standard's flags: no hyphen checks, no DNS length
// checks, no STD3 rules, non-transitional.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // All-ASCII input without an "xn--" label only needs lowercasing, so ICU is skipped; non-ASCII
  // input and labels starting with "xn--" go through UTS 46.
  bool plain = true;
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    std::string lower = to_lower_ascii(domain);
    bool punycode = false;
    for (auto label : split_dots(lower)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  // The first buffer size is a guess; on U_BUFFER_OVERFLOW_ERROR ICU reports the needed length,
  // and the call is repeated with exactly that size and fresh info.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Only the error kinds matching the disabled checks are tolerated; any other bit in info.errors,
  // or an empty result, rejects the domain.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  // A bracketed host can only be IPv6 and is returned in canonical serialised form with its
  // brackets; "[" alone fails because its last byte is not ']'.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  // Other hosts are percent-decoded before IDNA, so "%41.com" ends as "a.com"; the forbidden-byte
  // check runs on the ASCII result.
  const std::string domain = to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A domain whose last label looks numeric must be a valid IPv4 address or the host fails; there
  // is no fallback to a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------
// Paths

bool is_single_dot(std::string_view segment) { return segment == "." || iequals_ascii(segment, "%2e"); }

// Matches the dot segments and their escaped forms in either case, e.g. "%2E." or ".%2e".
bool is_double_dot(std::string_view segment) {
  return segment == ".." || iequals_ascii(segment, ".%2e") || iequals_ascii(segment, "%2e.") ||
         iequals_ascii(segment, "%2e%2e");
}

// The path state of a special URL, from the character after the host onwards; stops at
// "?" or "#" and returns where it stopped.
std::size_t parse_path(std::string_view input, std::size_t p, std::vector<std::string>& path) {
  // The path start state consumes one leading separator.
  if (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  std::string buffer;
  // Segments end at each separator or at the end, so "/a/./b" gives a and b, and an empty path
  // gives one empty segment.
  for (;; ++p) {
    const bool end = p >= input.size() || input[p] == '?' || input[p] == '#';
    const bool separator = !end && (input[p] == '/' || input[p] == '\\');
    if (end || separator) {
      if (is_double_dot(buffer)) {
        // ".." at the root stays at the root instead of failing.
        if (!path.empty()) path.pop_back();
        // At the end a dot segment leaves an empty final segment, so "/a/.." gives one empty
        // segment and href keeps the trailing "/".
        if (!separator) path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!separator) path.emplace_back();
      } else {
        path.push_back(std::move(buffer));
      }
      buffer.clear();
      if (end) return p;
      continue;
    }
    // Each byte is encoded on its own with the path set, so typed escapes are kept.
    percent_encode(buffer, input.substr(p, 1), in_path_set);
  }
}

}  // namespace

// Keeps ASCII letters, digits and -._~ plus any byte in keep; e.g. keep "/" turns "a b/c" into
// "a%20b/c".
std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  percent_encode(out, text, [keep](unsigned char c) {
    const bool unreserved = is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    return !unreserved && keep.find(static_cast<char>(c)) == std::string_view::npos;
  });
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only '%' followed by two hex digits decodes; "%4" or "%zz" stay as written, and decoded
    // bytes are not checked as UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string HttpUrl::href() const {
  std::string out = scheme + "://";
  // User info is written only when a name or password is stored, and the port only when
  // parse_http_url kept a non-default one.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out.push_back('@');
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  // Each segment is prefixed with '/', so the single empty segment of a bare host gives a trailing
  // "/".
  for (const auto& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string HttpUrl::host_name() const {
  // Strips the brackets of an IPv6 host; other hosts are returned as stored.
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<HttpUrl> resolve_http_url(const HttpUrl& base, std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  // Only leading controls are cut here; trailing ones are removed by the re-parse.
  std::string reference;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') reference.push_back(c);
  }
  std::size_t scheme_end = 0;
  if (!reference.empty() && is_ascii_alpha(reference[0])) {
    scheme_end = 1;
    while (scheme_end < reference.size() &&
           (is_ascii_alpha(reference[scheme_end]) || is_ascii_digit(reference[scheme_end]) ||
            reference[scheme_end] == '+' || reference[scheme_end] == '-' || reference[scheme_end] == '.')) {
      ++scheme_end;
    }
  }
  // A reference with a scheme is parsed on its own, so one with a scheme other than http or https
  // fails instead of resolving against base.
  if (scheme_end > 0 && scheme_end < reference.size() && reference[scheme_end] == ':') {
    return parse_http_url(reference);
  }
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  // The base's stored parts are already percent-encoded; their escapes survive the re-parse
  // because '%' is in no encode set.
  std::string origin = base.scheme + "://";
  if (!base.username.empty() || !base.password.empty()) {
    origin += base.username;
    if (!base.password.empty()) origin += ":" + base.password;
    origin.push_back('@');
  }
  origin += base.host;
  if (base.port) origin += ":" + std::to_string(*base.port);
  std::string path;
  for (const auto& segment : base.path) path += "/" + segment;

  // "//host/x" keeps only the base scheme.
  if (reference.size() >= 2 && is_slash(reference[0]) && is_slash(reference[1])) {
    return parse_http_url(base.scheme + ":" + reference);
  }
  if (!reference.empty() && is_slash(reference[0])) return parse_http_url(origin + reference);
  // An empty reference yields the base without its fragment; a query reference keeps the base
  // path, and a fragment reference keeps path and query.
  if (reference.empty()) return parse_http_url(origin + path + (base.query ? "?" + *base.query : ""));
  if (reference[0] == '?') return parse_http_url(origin + path + reference);
  if (reference[0] == '#') return parse_http_url(origin + path + (base.query ? "?" + *base.query : "") + reference);
  // Replaces the last segment of the base path.
  path.resize(path.rfind('/') + 1);
  // With base path a, b and reference "c" this gives "/a/" + "c"; dot segments in the reference
  // are resolved when parse_path reads the result.
  return parse_http_url(origin + path + reference);
}

std::optional<HttpUrl> parse_http_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  const std::string_view input = cleaned;

  HttpUrl url;
  std::size_t p = 0;
  // The scheme must start with a letter and end at ':'; it is lowercased and must be http or
  // https.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.')) {
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  url.scheme = to_lower_ascii(input.substr(0, p));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  // Any number of slashes or backslashes, including none, may follow the ':', so "http:host" and
  // "http:\\host" both parse.
  ++p;
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;

  // The authority runs to the first separator, "?" or "#"; user info ends at its last "@".
  std::size_t end = p;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') {
    ++end;
  }
  std::string_view authority = input.substr(p, end - p);
  // Only the last '@' ends the user info, and the first ':' in it ends the username: "a@b:c:d@h"
  // gives username "a%40b" and password "c%3Ad".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    percent_encode(url.username, userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) percent_encode(url.password, userinfo.substr(colon + 1), in_userinfo_set);
    authority.remove_prefix(at + 1);
    // "user@" with nothing after it fails.
    if (authority.empty()) return std::nullopt;
  }
  // The port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  // Colons inside brackets belong to the IPv6 literal; the first colon outside them starts the
  // port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  // An empty port, as in "h:", leaves no port.
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_ascii_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so a long digit string fails before the 32-bit value can
      // overflow.
      if (port > 65535) return std::nullopt;
    }
    const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
    if (port != default_port) url.port = static_cast<std::uint16_t>(port);
  }

  // end sits on the first '/', '\', '?' or '#' after the authority, or at the end of input, which
  // is where the path state starts.
  p = parse_path(input, end, url.path);
  if (p < input.size() && input[p] == '?') {
    // The query runs to the first '#' after the '?' and is encoded with the special query set,
    // which also escapes '\''; a bare "?" stores an empty query, so href keeps it.
    const auto hash = input.find('#', p + 1);
    url.query.emplace();
    percent_encode(*url.query, input.substr(p + 1, hash == std::string_view::npos ? hash : hash - p - 1),
                   in_special_query_set);
    p = hash == std::string_view::npos ? input.size() : hash;
  }
  if (p < input.size() && input[p] == '#') {
    // The fragment takes the rest of the input; any further '#' stays literal.
    url.fragment.emplace();
    percent_encode(*url.fragment, input.substr(p + 1), in_fragment_set);
  }
  return url;
}

}  // namespace morvaine::platform
