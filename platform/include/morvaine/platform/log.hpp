#pragma once
//! Logging: one named logger per target (for example "morvaine_model_client" or
//! "morvaine_orchestratord::state"), one line per event on the console.
//!
//! Filter directives come from `MORVAINE_LOG`: a level ("debug"), or comma-separated
//! `target=level` pairs, optionally with a bare level as the default
//! ("info,morvaine_model_client=trace"). A directive applies to its target and to
//! every target that begins with it followed by "::"; the longest match wins. A
//! malformed value means "info". Colour is off when `NO_COLOR` is set and not empty.
//!
//! One event is one line, whatever text from outside a message carries (a server's
//! stderr or error body, a path, a URL, a model's words): every logger writes its
//! messages through `escape_controls`, so no such text can forge a line or drive the
//! terminal that shows the log.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace morvaine::platform::log {

struct Directives {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

//! Nothing when the text is malformed (an unknown level, an empty target).
std::optional<Directives> parse_directives(std::string_view text);

//! Installs the console sink with the given filter and colour; later calls replace both.
void init(Directives directives, bool color);
//! `init` from `MORVAINE_LOG` and `NO_COLOR`.
void init_from_env();

//! The logger of a target, made on first use with the level the directives give it.
//! Thread-safe.
spdlog::logger& get(std::string_view target);

//! The text with its control characters escaped: "\n", "\r", "\t", and "\u001b"
//! and the like for the other C0 and C1 controls and DEL; a byte that is not part of
//! valid UTF-8 as "\xff". Every other character, multi-byte ones included, is kept.
std::string escape_controls(std::string_view text);
//! Whether `escape_controls` would change the text.
bool needs_escaping(std::string_view text);

}  // namespace morvaine::platform::log
