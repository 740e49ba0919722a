#pragma once
//! The change listing that `write_file` and `edit_file` attach to their output.

#include <optional>
#include <string>
#include <string_view>

namespace morvaine::tool_host {

//! Lists the lines removed ("-") and added ("+") between two versions of a file, after
//! the header "--- a/{path}\n+++ b/{path}\n": no hunk headers, no line numbers, no
//! context. Lines are compared without their line feed and a carriage return just
//! before it, so line-ending changes alone list nothing. The listing follows one
//! longest common subsequence, walked from the start, a removal coming before an
//! addition where both are equally good. Nothing when the line sequences are equal.
//!
//! Runs in time proportional to the product of the line counts of the changed middle
//! (common leading and trailing lines cost only a comparison) divided by the machine
//! word size, and in memory proportional to the square root of the old middle's line
//! count times the new middle's, in bits.
std::optional<std::string> unified_diff(std::string_view path, std::string_view old_text,
                                        std::string_view new_text);

}  // namespace morvaine::tool_host
