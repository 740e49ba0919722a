#pragma once
// Record fields bound by name to members of members: the JSON reader's by-name binding
// (`json_member`) for a value that sits inside a nested record of the one being read.

#include <string_view>

#include "morvaine/platform/json_reader.hpp"

namespace morvaine::orchestrator::detail {

template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
};

template <auto First, auto... Rest>
void read_json_path(platform::JsonValueReader& reader, typename MemberOf<decltype(First)>::Class& out) {
  reader.read(((out.*First) .* ... .* Rest));
}

//! A field read with `JsonValueReader::read` into `out.*First.*Rest...`.
template <auto First, auto... Rest>
constexpr platform::JsonField<typename MemberOf<decltype(First)>::Class> json_path(
    std::string_view key, platform::JsonFieldRule rule = platform::JsonFieldRule::Required) {
  return {{key, rule}, &read_json_path<First, Rest...>};
}

}  // namespace morvaine::orchestrator::detail
