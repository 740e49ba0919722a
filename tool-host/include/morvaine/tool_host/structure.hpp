#pragma once
//! A quick look at whether a source file's brackets, strings and comments still balance,
//! so that a write that breaks a file is noticed at once.

#include <optional>
#include <string>
#include <string_view>

namespace morvaine::tool_host {

//! The rule set chosen by a file's extension (ASCII case ignored).
enum class SyntaxFamily {
  CFamily,       //!< c h cc cpp hpp cs go java kt swift css scss json
  ScriptFamily,  //!< js jsx mjs cjs ts tsx: template literals, regular-expression literals
  RsFamily,      //!< rs: nested block comments, raw strings, character literals, lifetimes
  PyFamily,      //!< py pyi: `#` comments, triple-quoted strings
};

//! The family of `path`'s extension; nothing for other files (and for names without an
//! extension, such as `Makefile`, `.bashrc` or `x.`).
std::optional<SyntaxFamily> syntax_family(std::string_view path);

//! The first structural problem of `text` (an unclosed or mismatched bracket, an
//! unterminated string, character literal or comment), as a sentence naming its line;
//! nothing when the text looks balanced or the file has no known family.
std::optional<std::string> check_structure(std::string_view path, std::string_view text);

//! The warning a file tool appends to its result when `new_text` shows a structural
//! problem that `old_text` did not (an empty old text counts as sound). It begins with
//! " — " so that it reads on directly after the result line.
std::optional<std::string> structure_warning(std::string_view path, std::string_view old_text,
                                             std::string_view new_text);

}  // namespace morvaine::tool_host
