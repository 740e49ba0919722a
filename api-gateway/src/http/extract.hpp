#pragma once
//! Reading what a handler needs from its request, each with the refusal the client
//! gets when it cannot be read. Handlers extract in this order: path parameters, query,
//! body; the first refusal is the answer and the handler does nothing else.
//!
//!     auto id = path_uuid(ctx, "id");
//!     if (!id) co_return id.refusal();
//!     auto body = co_await read_json_body<SteerBody>(ctx);
//!     if (!body) co_return body.refusal();

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/path_router.hpp"
#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::api_gateway {

//! The only limit on request bodies.
inline constexpr std::size_t kBodyLimit = 2'097'152;

//! Either a value or the answer that refuses the request.
template <typename T>
class Extracted {
 public:
  Extracted(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Extracted(HttpResponse refusal) : refusal_(std::move(refusal)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  HttpResponse& refusal() { return refusal_; }

 private:
  std::optional<T> value_;
  HttpResponse refusal_;
};

//! A path parameter that must be a UUID: the hyphenated form in either case, also
//! accepted as 32 bare digits, in braces or after "urn:uuid:". Otherwise 400
//! "Invalid URL: {}".
Extracted<platform::Uuid> path_uuid(const RequestContext& ctx, std::string_view name);
//! A path parameter as text; 400 "Invalid URL: {}" when it does not decode to UTF-8.
Extracted<std::string> path_text(const RequestContext& ctx, std::string_view name);

//! One key of a record read from the query string.
struct QueryField {
  std::string_view name;
  bool required = false;
  //! A value holding a NUL is refused (`refuse_nul`): every field that names a path, a
  //! root or a URL.
  bool nul_refused = true;
};

//! The values of a record read from the query string, by field name.
class QueryValues {
 public:
  QueryValues(std::span<const QueryField> fields, std::vector<std::optional<std::string>> values);

  //! The value of field `name`, nothing when the query does not give it. `name` must be
  //! one of the fields read (std::invalid_argument otherwise).
  const std::optional<std::string>& get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, std::optional<std::string>>> values_;
};

//! Reads a record from the query string (`platform::decode_form`): the value of each
//! field, nothing for an absent optional one; keys not listed are ignored. Refused with
//! 400 "Failed to deserialize query string: {}": "duplicate field `{}`" for a listed
//! key given twice, "missing field `{}`" for an absent required one (the first in the
//! order of `fields`); then with `refuse_nul`'s answer for a value holding a NUL, in
//! the fields that refuse one.
Extracted<QueryValues> read_query(const RequestContext& ctx, std::span<const QueryField> fields);

//! A named text a route takes (a path, a root, a command, a URL).
struct NamedText {
  std::string_view name;
  std::string_view text;
};

//! 400 "{name} must not contain a NUL character" for the first text that holds one,
//! else nothing. A NUL ends a name or an argument at the system call, so a check would
//! see one text and the system another: routes refuse it before any check runs.
std::optional<HttpResponse> refuse_nul(std::initializer_list<NamedText> texts);

//! Whether a Content-Type value names JSON: type "application" with the subtype "json"
//! or a subtype ending in "+json" (case-insensitive), parameters allowed.
bool is_json_content_type(std::string_view value);

//! The answer for a body that failed the content-type check (415).
HttpResponse unsupported_json_media_type();
//! The answer for a body that could not be buffered (413 or 400).
HttpResponse body_fault_response(const BodyOutcome& outcome);
//! The answer for a body that is not well-formed JSON (400) or does not fit the
//! record (422), with the location, message and position.
HttpResponse json_rejection(const platform::JsonError& error);

//! Checks the content type, buffers the body (at most `kBodyLimit` bytes) and reads
//! one JSON value from its start into a `T` (via `read_from_json`); what follows the
//! value is not examined.
template <typename T>
boost::asio::awaitable<Extracted<T>> read_json_body(RequestContext& ctx) {
  const auto content_type = ctx.request().headers.find("content-type");
  if (!content_type || !is_json_content_type(*content_type)) co_return unsupported_json_media_type();
  auto body = co_await ctx.read_body(kBodyLimit);
  if (body.fault != BodyFault::none) co_return body_fault_response(body);
  auto record = platform::read_json_text_as<T>(body.bytes, platform::JsonTrailing::Ignore);
  if (!record) co_return json_rejection(record.error());
  co_return std::move(*record);
}

}  // namespace morvaine::api_gateway
