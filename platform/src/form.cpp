/*
 * Decodes form-encoded text into an ordered list of name and value pairs. The text is split on
 * "&", each piece is split once at its first "=", and both halves are decoded: pluses become
 * spaces, then percent escapes are resolved, with invalid UTF-8 replaced lossily.
 */
#include "morvaine/platform/form.hpp"

#include <algorithm>

#include "morvaine/platform/text.hpp"
#include "morvaine/platform/url.hpp"

namespace morvaine::platform {

std::string form_decode(std::string_view component) {
  // "+" becomes a space before the escapes are decoded, so that "%2B" stays a plus.
  std::string spaced(component);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return to_utf8_lossy(percent_decode(spaced));
}

// Empty pieces are skipped, as in "a=1&&b" or a trailing "&". A piece without "=" gets an empty
// value, and duplicate names are kept in order. For example, "a=1&b" yields {"a","1"} and
// {"b",""}.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace morvaine::platform
