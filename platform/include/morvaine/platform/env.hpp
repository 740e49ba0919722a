#pragma once
//! Reading the process environment.

#include <optional>
#include <string>

namespace morvaine::platform {

//! The variable's value when it is set and valid UTF-8 (an empty value included);
//! nothing otherwise. Read anew on every call.
std::optional<std::string> env_text(const char* name);

}  // namespace morvaine::platform
