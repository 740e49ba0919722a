/*
 * Reads an environment variable as text: an unset variable or a value that is not valid UTF-8 both
 * give nothing.
 */
#include "morvaine/platform/env.hpp"

#include <cstdlib>

#include "morvaine/platform/text.hpp"

namespace morvaine::platform {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace morvaine::platform
