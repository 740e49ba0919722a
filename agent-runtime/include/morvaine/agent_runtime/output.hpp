#pragma once
//! Shaping what goes back to the model: cuts that say so, the spilling of over-long
//! tool output into the workspace, the section banner's title, the images that may be
//! attached, and the breakdown of a transcript by kind for the usage figures.
//!
//! Lengths count characters (Unicode scalar values) unless they say bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/model_client/chat.hpp"

namespace morvaine::agent_runtime {

struct AgentRun;

//! LF, "…", "[truncated]": appended by `truncate_chars` to a cut text.
inline constexpr std::string_view kTruncatedMarker = "\n\u2026[truncated]";
//! The spill folder and the ignore file, relative to the workspace root.
inline constexpr std::string_view kSpillFolder = ".morvaine/tool-output";
inline constexpr std::string_view kSpillIgnoreFile = ".morvaine/.gitignore";
//! Spill files kept in the folder; older ones are deleted.
inline constexpr std::size_t kSpillFilesKept = 40;
//! Base64 bytes of one image beyond which it is not attached.
inline constexpr std::size_t kMaxImageDataBytes = 1'500'000;

//! The first `limit` characters and the cut marker, or the whole text when it fits.
std::string truncate_chars(std::string_view text, std::size_t limit);

//! The first quarter and the last three quarters of `limit` characters, with a marker
//! between them that says how many characters were cut; the whole text when it fits.
std::string truncate_middle(std::string_view text, std::size_t limit);

//! The text for the observation of an output longer than `keep` characters: the
//! middle-cut text behind a note naming the file in `workspace_root`'s spill folder that
//! holds the complete output. Without a root, or when the folder cannot be used safely
//! (a symbolic link on the way, a write that fails), the middle-cut text alone.
//! Blocking: creates, writes and deletes files on the calling thread.
std::string spill_tool_output_at(const std::filesystem::path* workspace_root, std::string_view tool_name,
                                 std::string_view output, std::size_t keep);
//! `spill_tool_output_at` with the workspace root of the run's tool registry.
std::string spill_tool_output(const AgentRun& run, std::string_view tool_name, std::string_view output,
                              std::size_t keep);

//! "{nanoseconds}-{tool name with every character but ASCII letters and digits as -}.txt"
std::string spill_file_name(std::uint64_t unix_nanos, std::string_view tool_name);

//! The goal trimmed, its first 60 characters in upper case, "…" when it was longer.
std::string section_title_from_goal(std::string_view goal);

//! Copies of the images whose base64 data is at most `kMaxImageDataBytes` long.
std::vector<model_client::ImagePart> attachable_images(const std::vector<model_client::ImagePart>& images);

//! A transcript's text bytes by kind, for the usage figures.
struct TranscriptBreakdown {
  std::uint64_t system = 0;
  std::uint64_t tool_definitions = 0;
  std::uint64_t conversation = 0;
  std::uint64_t tool_results = 0;
  std::uint64_t files = 0;

  friend bool operator==(const TranscriptBreakdown&, const TranscriptBreakdown&) = default;
};

//! System messages count up to `catalogue_bytes` as tool definitions and the rest as
//! system; observations of "read_file", "edit_file" and "write_file" and of parallel
//! batches count as files, other observations as tool results, everything else as
//! conversation. Images are not counted.
TranscriptBreakdown budget_observation_messages(const std::vector<model_client::ChatMessage>& messages,
                                                std::size_t catalogue_bytes);

}  // namespace morvaine::agent_runtime
