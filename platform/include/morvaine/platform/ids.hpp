#pragma once
//! Random identifiers.

#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

namespace morvaine::platform {

using Uuid = boost::uuids::uuid;

//! A fresh random version-4 UUID.
Uuid new_uuid_v4();
//! 36 characters: lower-case hexadecimal in 8-4-4-4-12 hyphenated groups.
std::string to_string(const Uuid& id);
//! Reads the hyphenated form (either case); nothing for any other text.
std::optional<Uuid> parse_uuid(std::string_view text);
//! Reads the hyphenated form, 32 bare digits, the hyphenated form in braces or after
//! "urn:uuid:" (either case); nothing for any other text.
std::optional<Uuid> parse_uuid_any_form(std::string_view text);

}  // namespace morvaine::platform
