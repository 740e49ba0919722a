/*
 * Keeps tool output sent back to the model within a character budget and saves full copies to
 * disk. spill_tool_output_at cuts long output with truncate_middle and, when a workspace root is
 * given, has save_spill_file store the complete text under ".morvaine/tool-output" below that
 * root. save_spill_file creates its folders without following links, writes a ".gitignore" once,
 * writes the file under a fresh name without replacing anything, then prunes the older spill
 * files. The other functions are small text and size helpers: a character cut, a title from a
 * goal, a byte breakdown of the transcript by kind, and an image size filter.
 */
#include "morvaine/agent_runtime/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "morvaine/agent_runtime/agent.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime {
namespace {

using platform::UniqueFd;
using platform::write_all;

namespace fs = std::filesystem;

// A folder inside `parent`, created when missing. A symbolic link in its place is never
// followed: a cloned repository could ship ".morvaine" as a link to the user's home,
// and the pruning below would then delete files there.
UniqueFd open_folder_nofollow(int parent, const char* name) {
  // An existing entry is accepted here, but if it is a link or not a folder, the openat below
  // fails because of O_NOFOLLOW and O_DIRECTORY, so an empty handle comes back.
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Writes `content` to a temporary file beside `name`, flushes it and renames it into
// place. An existing `name` is never replaced, and no link is followed on the way.
bool write_new_file(int dir, const std::string& name, std::string_view content) {
  const std::string tmp = "." + name + ".tmp";
  // O_EXCL makes this fail if a temporary of the same name is already there, and the whole write
  // then returns false.
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return false;
  // The data is flushed before the name is published, so a file that appears under `name` already
  // holds its content.
  const bool written = write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
  fd.close();
  bool placed = false;
  if (written) {
    if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
      placed = true;
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails the same way
      // when the name is taken.
      placed = ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) == 0;
    }
  }
  ::unlinkat(dir, tmp.c_str(), 0);
  // The temporary name was unlinked above on every path: after a rename it is already gone, after
  // linkat it is a second link, and after a failure it is the partial file.
  return placed;
}

// "{digits}-{letters, digits and -}.txt": only files of this form are ever pruned.
bool is_spill_file_name(std::string_view name) {
  // Example: "1700-read-file.txt" loses ".txt", the dash is at 4, "1700" is all digits and the
  // rest is letters and dashes, so it passes. "-x.txt" and "12.txt" fail.
  if (!name.ends_with(".txt")) return false;
  name.remove_suffix(4);
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Before the first dash only digits are allowed. After it, letters, digits and further dashes
    // are allowed.
    if (i < dash ? !digit : !(digit || letter || c == '-')) return false;
  }
  return true;
}

// Keeps the newest `kSpillFilesKept` spill files of the folder.
void prune_spill_folder(int dir) {
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate. `dir`
  // stays open for the fstatat and unlinkat calls below.
  UniqueFd listing(::dup(dir));
  if (!listing) return;
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return;
  (void)listing.release();  // owned by `d` now
  ::rewinddir(d);           // the duplicate shares the folder's offset
  struct Entry {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Entry> files;
  while (const dirent* e = ::readdir(d)) {
    if (!is_spill_file_name(e->d_name)) continue;
    struct stat st {};
    // Links and anything other than a regular file are skipped even when the name fits, so they
    // are never deleted.
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(Entry{e->d_name, st.st_mtim});
  }
  ::closedir(d);
  if (files.size() <= kSpillFilesKept) return;
  // Newest first; among equal times the later name (a later time stamp) first.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.name > b.name;
  });
  // After the sort, the entries from index kSpillFilesKept onward are the oldest ones.
  for (std::size_t i = kSpillFilesKept; i < files.size(); ++i) {
    ::unlinkat(dir, files[i].name.c_str(), 0);  // a failed deletion only keeps a file
  }
}

std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Saves the complete output in the spill folder; the file's name, or nothing.
std::optional<std::string> save_spill_file(const fs::path& root, std::string_view tool_name,
                                           std::string_view output) {
  // Only the root itself is opened following links. Each folder below it goes through
  // open_folder_nofollow.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::nullopt;
  UniqueFd morvaine = open_folder_nofollow(root_fd.get(), ".morvaine");
  if (!morvaine) return std::nullopt;
  struct stat st {};
  // The check does not follow links, so any existing entry named ".gitignore", even a link, leaves
  // it untouched.
  if (::fstatat(morvaine.get(), ".gitignore", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    write_new_file(morvaine.get(), ".gitignore", "*\n");  // best effort
  }
  UniqueFd folder = open_folder_nofollow(morvaine.get(), "tool-output");
  if (!folder) return std::nullopt;
  // Two saves for the same tool in the same nanosecond would produce the same name; write_new_file
  // then refuses the second one and nothing is returned.
  std::string name = spill_file_name(unix_nanos_now(), tool_name);
  if (!write_new_file(folder.get(), name, output)) return std::nullopt;
  // Pruning runs after the write, so the new file counts among the kept ones.
  prune_spill_folder(folder.get());
  return name;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const std::size_t cut = platform::byte_offset_of_char(text, limit);
  // The limit counts characters, not bytes. When the cut lands at or past the end, the text is
  // returned whole and gets no marker.
  if (cut >= text.size()) return std::string(text);
  std::string out(text.substr(0, cut));
  out.append(kTruncatedMarker);
  return out;
}

std::string truncate_middle(std::string_view text, std::size_t limit) {
  const std::size_t count = platform::char_count(text);
  if (count <= limit) return std::string(text);
  // Example: with a limit of 1000 the head keeps 250 characters and the tail 750. A 5000-character
  // text reports 4000 cut. The note makes the result longer than the limit.
  const std::size_t head = limit / 4;
  const std::size_t tail = limit - head;
  std::string out(platform::take_chars(text, head));
  out.append("\n\u2026[");
  out.append(std::to_string(count - limit));
  out.append(
      " characters cut from the middle \u2014 the END of the output is below and is intact; re-run "
      "narrowed (e.g. piped through `tail`) if you need what was cut]\u2026\n");
  out.append(platform::last_chars(text, tail));
  return out;
}

std::string spill_file_name(std::uint64_t unix_nanos, std::string_view tool_name) {
  std::string name = std::to_string(unix_nanos);
  name.push_back('-');
  // decode_utf8 advances `pos` past one whole character, so a multi-byte character becomes a
  // single '-'. Example: "read_file" gives "1700-read-file.txt" for time 1700.
  for (std::size_t pos = 0; pos < tool_name.size();) {
    const char32_t c = platform::decode_utf8(tool_name, pos);
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    name.push_back(keep ? static_cast<char>(c) : '-');
  }
  name.append(".txt");
  return name;
}

std::string spill_tool_output_at(const fs::path* workspace_root, std::string_view tool_name,
                                 std::string_view output, std::size_t keep) {
  const std::size_t n = platform::char_count(output);
  // Output within `keep` is returned unchanged and no file is written.
  if (n <= keep) return std::string(output);
  std::string abridged = truncate_middle(output, keep);
  if (workspace_root == nullptr) return abridged;
  const auto name = save_spill_file(*workspace_root, tool_name, output);
  // If saving fails, only the abridged text is returned, without the note.
  if (!name) return abridged;
  std::string out = "[This output was ";
  out.append(std::to_string(n));
  out.append(" characters, so it is abridged below. The COMPLETE text was saved to `");
  out.append(kSpillFolder);
  out.push_back('/');
  out.append(*name);
  out.append(
      "` \u2014 read that file (with an offset if you need the middle) rather than running the "
      "command again.]\n");
  out.append(abridged);
  return out;
}

std::string spill_tool_output(const AgentRun& run, std::string_view tool_name, std::string_view output,
                              std::size_t keep) {
  // A run whose tools have no root passes null here, so its output is only abridged.
  return spill_tool_output_at(run.tools.root.get(), tool_name, output, keep);
}

TranscriptBreakdown budget_observation_messages(const std::vector<model_client::ChatMessage>& messages,
                                                std::size_t catalogue_bytes) {
  constexpr std::string_view kObservation = "Observation from ";
  constexpr std::string_view kObservations = "Observations from ";
  TranscriptBreakdown out;
  for (const auto& message : messages) {
    const std::string_view text = message.text;
    const std::uint64_t d = text.size();
    if (message.role == model_client::Role::System) {
      // The first catalogue_bytes bytes of a system message count as tool definitions and the rest
      // as system text.
      const std::uint64_t defs = std::min<std::uint64_t>(d, catalogue_bytes);
      out.tool_definitions += defs;
      out.system += d - defs;
    } else if (d < kObservation.size()) {
      out.conversation += d;
    } else if (text.starts_with(kObservation)) {
      std::string_view rest = text.substr(kObservation.size());
      // The tool name is whatever comes before the first colon, trimmed. Example: "Observation
      // from read_file: …" counts as files, and "Observation from shell: …" counts as tool
      // results.
      rest = platform::trim(rest.substr(0, rest.find(':')));
      const bool file = rest == "read_file" || rest == "edit_file" || rest == "write_file";
      (file ? out.files : out.tool_results) += d;
    } else if (text.starts_with(kObservations)) {
      out.files += d;
    } else {
      out.conversation += d;
    }
  }
  return out;
}

std::string section_title_from_goal(std::string_view goal) {
  const std::string_view trimmed = platform::trim(goal);
  std::string title = platform::to_upper(platform::take_chars(trimmed, 60));
  // Example: a 70-character goal becomes its first 60 characters in upper case plus an ellipsis.
  if (platform::char_count(trimmed) > 60) title.append("\u2026");
  return title;
}

std::vector<model_client::ImagePart> attachable_images(const std::vector<model_client::ImagePart>& images) {
  std::vector<model_client::ImagePart> out;
  for (const auto& image : images) {
    // Images with too much data are dropped without notice, and the rest keep their order.
    if (image.data.size() <= kMaxImageDataBytes) out.push_back(image);
  }
  return out;
}

}  // namespace morvaine::agent_runtime
