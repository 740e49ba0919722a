#pragma once
//! Form-encoded text ("a=1&b=x+y%21"), as query strings and redirect targets carry it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaine::platform {

//! One name or value of a form: "+" read as a space, "%XX" escapes decoded (a "%" not
//! followed by two hexadecimal digits stays, as `percent_decode` leaves it), and the
//! decoded bytes read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view component);

//! The name and value pairs of a form-encoded text in order, repeats kept: split at "&"
//! (empty pieces skipped), each piece at its first "=" (a piece without one is a name
//! with an empty value), names and values decoded with `form_decode`.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);

}  // namespace morvaine::platform
