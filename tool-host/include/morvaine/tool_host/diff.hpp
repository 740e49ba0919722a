#pragma once
//! The change listing that `write_file` and `edit_file` attach to their output.

#include <cstddef>
#include <cstdint>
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

//! Where the change listing of a write gives way to a note: a file of several megabytes
//! would cost the daemon and the IDE far more than its listing is worth.
struct DiffLimits {
  //! Versions longer than this many bytes (either one) get no line listing.
  std::size_t max_bytes = 4 * 1024 * 1024;
  //! Nor do versions whose changed middle (the lines left once the common leading and
  //! trailing ones are set aside) pairs more old lines with new ones than this: the
  //! listing's time and memory grow with that product.
  std::uint64_t max_line_pairs = std::uint64_t{1} << 32;
};

//! The listing of a change too large to list line by line: the header of
//! `unified_diff`, then "diff omitted: {old} bytes before, {new} bytes after; too large
//! for a line diff" and a line feed.
std::string omitted_diff(std::string_view path, std::uint64_t old_size, std::uint64_t new_size);

//! `unified_diff` within `limits`: nothing when the line sequences are equal,
//! `omitted_diff` when the texts are beyond the limits.
std::optional<std::string> bounded_unified_diff(std::string_view path, std::string_view old_text,
                                                std::string_view new_text, const DiffLimits& limits);

}  // namespace morvaine::tool_host
