#pragma once
//! Paths as lists of components, compared and joined lexically: what the workspace path
//! check and the confined opener share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaine::platform::detail {

//! A path as its components. The root separator is the component "/" (no name can hold
//! a '/'), so component lists compare and hash as plain string lists. Repeated and
//! trailing separators do not count; `.` is dropped except as the very first component
//! of a relative path.
using Components = std::vector<std::string>;

Components components_of(std::string_view text);
inline Components components_of(const std::filesystem::path& path) {
  return components_of(std::string_view(path.native()));
}

//! Whether `path` starts with all of `base`'s components.
bool starts_with(const Components& path, const Components& base);

//! The components joined with "/" (a leading "/" for an absolute path).
std::string to_text(const Components& parts);

//! `arg` joined to `root` (an absolute argument replaces it) and normalised: `.` dropped,
//! `..` removes the last name. Nothing when a `..` would remove the top of the path.
std::optional<Components> join_and_normalise(const std::filesystem::path& root, std::string_view arg);

}  // namespace morvaine::platform::detail
