/*
 * Splits the query of a request target into decoded values by name: the text after the first '?'
 * is cut at each '&', and pieces without an '=' are skipped.
 */
#include "morvaine/mcp/oauth.hpp"
#include "morvaine/platform/form.hpp"

namespace morvaine::mcp {

std::map<std::string, std::string> parse_callback_request(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos) {
      // Only the value is form-decoded, not the name; a repeated name keeps its last value.
      out.insert_or_assign(std::string(piece.substr(0, equals)), platform::form_decode(piece.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace morvaine::mcp
