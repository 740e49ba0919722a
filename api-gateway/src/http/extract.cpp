/*
 * Implements the request extractors and the standard refusals that handlers return.
 * `read_json_body` chains three checks: `is_json_content_type` for the header, then
 * `body_fault_response` when buffering fails, then `json_rejection` when the text does not parse
 * or does not fit the record. `read_query` decodes the query as a form and gives each listed field
 * at most one value. It then checks required fields and only after that checks NUL bytes, so a
 * missing field is reported ahead of a NUL. `path_uuid` is built on `path_text`, so a parameter
 * that is not UTF-8 is refused before any UUID parsing is tried.
 */
#include "http/extract.hpp"

#include <stdexcept>

#include "morvaine/platform/form.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::api_gateway {

namespace {

// The characters of an HTTP token: ASCII letters, digits and the listed marks; every other byte,
// non-ASCII included, returns false.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is not a token, so a media type such as "application/" fails.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

//! Reads the parameters after a media type: (OWS ";" OWS name "=" (token / quoted-string))*.
bool parameters_well_formed(std::string_view rest) {
  // Each pass consumes one ";" with its parameter. For example, "; charset=utf-8" is consumed in
  // one pass and then ends true, while "; charset" has no "=" and fails.
  for (;;) {
    skip_blanks(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    skip_blanks(rest);
    if (rest.empty()) return true;  // a lone trailing ";"
    // The name is everything before the first "=" and must be a whole token, so "; a b=c" fails on
    // the space.
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return false;
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      // A backslash skips the byte after it, so an escaped quote does not close the string; a
      // backslash as the last byte pushes `i` past the end.
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      // The quoted string is unterminated.
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && is_tchar(rest[i])) ++i;
      // An empty unquoted value such as "charset=" is refused.
      if (i == 0) return false;
      rest.remove_prefix(i);
    }
  }
}

HttpResponse invalid_url(std::string detail) { return HttpResponse::text(400, "Invalid URL: " + detail); }

}  // namespace

// The texts are checked in the order given, and only the first one holding a NUL is named.
std::optional<HttpResponse> refuse_nul(std::initializer_list<NamedText> texts) {
  for (const auto& [name, text] : texts) {
    if (text.find('\0') != std::string_view::npos) {
      return HttpResponse::text(400, std::string(name) + " must not contain a NUL character");
    }
  }
  return std::nullopt;
}

bool is_json_content_type(std::string_view value) {
  // Control bytes and non-ASCII bytes fail before any parsing; tab is the only control byte let
  // through.
  for (unsigned char c : value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  }
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = value.substr(0, slash);
  auto rest = value.substr(slash + 1);
  // The subtype is the run of token characters after the slash, and whatever follows it must parse
  // as parameters. For "application/vnd.api+json; charset=utf-8", the subtype is "vnd.api+json"
  // and the rest is "; charset=utf-8".
  std::size_t end = 0;
  while (end < rest.size() && is_tchar(rest[end])) ++end;
  const auto subtype = rest.substr(0, end);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!parameters_well_formed(rest.substr(end))) return false;
  if (!platform::iequals_ascii(type, "application")) return false;
  if (platform::iequals_ascii(subtype, "json")) return true;
  const auto plus = subtype.rfind('+');
  // The text after the last "+" decides: "vnd.api+json" passes, while "jsonx" and "json+xml" fail.
  return plus != std::string_view::npos && platform::iequals_ascii(subtype.substr(plus + 1), "json");
}

HttpResponse unsupported_json_media_type() {
  return HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

HttpResponse body_fault_response(const BodyOutcome& outcome) {
  // Only an over-limit body gets 413; every other fault is a 400 carrying the outcome's error
  // text.
  if (outcome.fault == BodyFault::too_large) {
    return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  return HttpResponse::text(400, "Failed to buffer the request body: " + outcome.error);
}

HttpResponse json_rejection(const platform::JsonError& error) {
  // A data error means the text is valid JSON that does not fit the record, which gets 422; a
  // syntax error gets 400.
  if (error.is_data()) {
    return HttpResponse::text(
        422, "Failed to deserialize the JSON body into the target type: " + error.to_string_with_location());
  }
  return HttpResponse::text(400, "Failed to parse the request body as JSON: " + error.to_string_with_location());
}

// `values` must hold at least one entry per field, paired by index. The names are stored as views,
// so the text they point into must outlive this object.
QueryValues::QueryValues(std::span<const QueryField> fields, std::vector<std::optional<std::string>> values) {
  values_.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) values_.emplace_back(fields[i].name, std::move(values[i]));
}

const std::optional<std::string>& QueryValues::get(std::string_view name) const {
  for (const auto& [field, value] : values_) {
    if (field == name) return value;
  }
  // Asking for a field that was not read is a mistake in the handler, not in the request, so it
  // throws instead of refusing.
  throw std::invalid_argument("no query field `" + std::string(name) + "` was read");
}

Extracted<QueryValues> read_query(const RequestContext& ctx, std::span<const QueryField> fields) {
  auto refuse = [](std::string detail) {
    return HttpResponse::text(400, "Failed to deserialize query string: " + detail);
  };
  std::vector<std::optional<std::string>> values(fields.size());
  // Each decoded key is matched against the listed fields; a key that matches none is skipped.
  for (auto& [name, value] : platform::decode_form(ctx.query())) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      // A repeat is refused even when both values are equal: "?path=a&path=a" gets "duplicate
      // field `path`".
      if (values[i]) return refuse("duplicate field `" + name + "`");
      values[i] = std::move(value);
      break;
    }
  }
  // This runs only after every key has been read, so a duplicate is reported ahead of a missing
  // field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !values[i]) return refuse("missing field `" + std::string(fields[i].name) + "`");
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i] || !fields[i].nul_refused) continue;
    if (auto refusal = refuse_nul({{fields[i].name, *values[i]}})) return std::move(*refusal);
  }
  return QueryValues(fields, std::move(values));
}

Extracted<std::string> path_text(const RequestContext& ctx, std::string_view name) {
  const auto value = ctx.param(name);
  if (!value) return invalid_url("no path parameter `" + std::string(name) + "`");
  // The parameter is checked after decoding, so a percent-escape that yields bytes which are not
  // UTF-8 is refused here.
  if (!platform::is_valid_utf8(*value)) {
    return invalid_url("path parameter `" + std::string(name) + "` is not valid UTF-8 once decoded");
  }
  return std::string(*value);
}

Extracted<platform::Uuid> path_uuid(const RequestContext& ctx, std::string_view name) {
  auto text = path_text(ctx, name);
  if (!text) return std::move(text.refusal());
  // A text that is valid UTF-8 but not a UUID is refused with its own value quoted in the message.
  if (auto id = platform::parse_uuid_any_form(*text)) return *id;
  return invalid_url("Cannot parse `" + std::string(name) + "` with value `" + *text + "` to a UUID");
}

}  // namespace morvaine::api_gateway
