#pragma once
// The wire names of roles and model classes, indexed by the enums' values: one table
// serves writing them and reading them back.

#include <string_view>

namespace morvaine::model_client::detail {

inline constexpr std::string_view kRoleTexts[] = {"system", "user", "assistant", "tool"};
inline constexpr std::string_view kModelIds[] = {"velkor-vant-1.0", "velkor-velto-1.0", "velkor-brisane-1.0",
                                                 "velkor-quon-1.0"};

}  // namespace morvaine::model_client::detail
