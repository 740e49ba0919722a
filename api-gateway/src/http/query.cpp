/*
 * Turns a raw query string into form-decoded pairs, rewrites them as a JSON object text for the
 * record reader, and builds the 400 answer when reading fails.
 */
#include "http/query.hpp"

#include "morvaine/platform/form.hpp"
#include "morvaine/platform/json.hpp"

namespace morvaine::api_gateway {

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) { return platform::decode_form(query); }

// Example: pairs (a,1),(a,2) give {"a":"1","a":"2"}, repeats kept so the reader can refuse them;
// no pairs give "{}".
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
