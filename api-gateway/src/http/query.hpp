#pragma once
//! Query strings read into records, with the refusal the client gets when one cannot
//! be read.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/extract.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::api_gateway {

//! The pairs of a query string in order, form-decoded (`platform::decode_form`).
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

//! The pairs as a JSON object text with every key in order, repeats kept, all values
//! strings, for the record reader.
std::string form_pairs_as_json(const std::vector<std::pair<std::string, std::string>>& pairs);

//! 400 "Failed to deserialize query string: {}" with the reader's message.
HttpResponse query_rejection(const platform::JsonError& error);

//! Reads the request's query string into a `T` whose fields are all text. A missing
//! required key or a key given twice is refused ("missing field `{}`", "duplicate field
//! `{}`"); keys `T` does not name are ignored.
template <typename T>
Extracted<T> read_query(const RequestContext& ctx) {
  auto record = platform::read_json_text_as<T>(form_pairs_as_json(parse_form_query(ctx.query())));
  if (!record) return query_rejection(record.error());
  return std::move(*record);
}

}  // namespace morvaine::api_gateway
