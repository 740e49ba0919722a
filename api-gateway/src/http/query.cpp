#include "http/query.hpp"

#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::api_gateway {

namespace {

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return platform::to_utf8_lossy(percent_decode(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string form_pairs_as_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "{";
  for (const auto& [key, value] : pairs) {
    if (out.size() > 1) out.push_back(',');
    platform::write_json_string(out, key);
    out.push_back(':');
    platform::write_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

HttpResponse query_rejection(const platform::JsonError& error) {
  return HttpResponse::text(400, "Failed to deserialize query string: " + error.message);
}

}  // namespace morvaine::api_gateway
