#pragma once
//! Reading JSON text that a model wrote.
//!
//! Generic values keep the last value of a key written twice (the rule for everything
//! the loose action reader sees). The strict action reading instead refuses an object
//! in which one of its own keys occurs twice, so it also asks which keys of the
//! top-level object, and of the objects inside its "tools" array, were repeated.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/platform/json.hpp"

namespace morvaine::agent_runtime::detail {

//! One JSON value filling the whole text (white space around it allowed); nothing when
//! the text is not valid JSON or nests too deeply.
std::optional<platform::Json> read_json_value(std::string_view text);

struct RepeatedKeys {
  //! Keys written more than once in the top-level object.
  std::vector<std::string> top;
  //! Per element of the top-level object's last "tools" array: its repeated keys.
  std::vector<std::vector<std::string>> tools;
};

//! The repeated keys of an object text that `read_json_value` accepted.
RepeatedKeys find_repeated_keys(std::string_view object_text);

}  // namespace morvaine::agent_runtime::detail
