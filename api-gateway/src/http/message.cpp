/*
 * Stores headers in insertion order, with repeated names allowed, and builds the common kinds of
 * response. Every name lookup ignores ASCII case. The `text` and `json` builders add one
 * content-type header, `empty` adds none, and `streamed` leaves the body empty and sets only the
 * stream and its length.
 */
#include "http/message.hpp"

#include "morvaine/platform/text.hpp"

namespace morvaine::api_gateway {

using platform::iequals_ascii;

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& f : fields_) {
    // The first match wins: after adding "Content-Type" twice, `find` returns the value added
    // first.
    if (iequals_ascii(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::find_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals_ascii(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::set(std::string_view name, std::string value) {
  // Every field with the name is removed first, so after `set` the name appears exactly once, at
  // the end of the list.
  erase(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void HttpHeaders::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals_ascii(f.name, name); });
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::json(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// No content-type header is added here; `length` is the length the server announces for the
// stream.
HttpResponse HttpResponse::streamed(unsigned status, std::uint64_t length, std::shared_ptr<BodyStream> stream) {
  HttpResponse r;
  r.status = status;
  r.stream = std::move(stream);
  r.stream_length = length;
  return r;
}

}  // namespace morvaine::api_gateway
