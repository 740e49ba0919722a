#pragma once
//! Reading what language servers answer about a position: the request's parameters,
//! the locations of a definition or references answer and the text of a hover.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "morvaine/platform/json.hpp"

namespace morvaine::lsp {

using platform::Json;

//! {"textDocument":{"uri":…},"position":{"character":…,"line":…}}.
Json text_document_position(std::uint32_t line, std::uint32_t character, const std::string& uri);

//! One source range of a definition or references answer.
struct LspLocation {
  //! Relative to the root when under it ("" for the root itself), else the absolute
  //! path; a uri of another kind than a local file stays whole.
  std::string path;
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_character = 0;

  friend bool operator==(const LspLocation&, const LspLocation&) = default;
};

//! The locations of a definition or references answer (null, one Location or
//! LocationLink, or an array of them), in the server's order; what does not fit is left
//! out or reads as 0. Never fails.
std::vector<LspLocation> parse_lsp_locations(const Json& result, const std::filesystem::path& root);

//! The text of a hover answer: a string, a MarkupContent's or MarkedString's `value`,
//! or an array of those joined by line feeds; empty for anything else.
std::string lsp_hover_text(const Json& result);

}  // namespace morvaine::lsp
