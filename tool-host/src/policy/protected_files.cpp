#include "morvaine/tool_host/protected_files.hpp"

#include <optional>
#include <vector>

namespace morvaine::tool_host {

namespace fs = std::filesystem;

namespace {

//! A path as written and where it really leads (when that differs).
std::vector<fs::path> forms_of(const fs::path& path) {
  std::vector<fs::path> forms{path};
  if (auto real = platform::real_path(path); real && !platform::same_path_components(*real, path)) {
    forms.push_back(std::move(*real));
  }
  return forms;
}

bool is_protected_in(const fs::path& root, const std::vector<fs::path>& file_forms) {
  auto any_form = [&](const fs::path& protected_path, bool folder) {
    for (const fs::path& guarded : forms_of(protected_path)) {
      for (const fs::path& file : file_forms) {
        if (folder ? platform::starts_with_components(file, guarded) : platform::same_path_components(file, guarded)) {
          return true;
        }
      }
    }
    return false;
  };
  for (std::string_view name : kProtectedConfigFiles) {
    if (any_form(root / name, false)) return true;
  }
  for (std::string_view name : kProtectedConfigFolders) {
    if (any_form(root / name, true)) return true;
  }
  return false;
}

}  // namespace

bool is_protected_config_file(const platform::Workspace& workspace, const fs::path& file) {
  const std::vector<fs::path> file_forms = forms_of(file);
  if (is_protected_in(workspace.root, file_forms)) return true;
  for (const fs::path& extra : workspace.extra_roots) {
    if (is_protected_in(extra, file_forms)) return true;
  }
  return false;
}

bool names_protected_config_file(const platform::Workspace& workspace, std::string_view path) {
  const std::optional<fs::path> file = platform::resolve_workspace_path(workspace, path);
  return file && is_protected_config_file(workspace, *file);
}

}  // namespace morvaine::tool_host
