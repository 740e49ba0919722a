// edit_file: ordered find-and-replace edits on one file, written only when all match.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/protected_files.hpp"
#include "support/file_tools.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using platform::JsonFieldRule;
using platform::JsonValueReader;

constexpr std::string_view kEditFileDescription =
    "Replace exact text in a file. args: {path, find, replace} for one edit, or {path, edits:[{find, replace}, "
    "...]} to apply several edits to the same file in one call (applied in order). Each `find` must match "
    "exactly, including whitespace; only the first occurrence is replaced, so include enough surrounding context "
    "to make it unique. If any `find` is missing NOTHING is written.";

// One find-and-replace step; both members are required by kEditPair.
struct EditPair {
  std::string find;
  std::string replace;
};

// path is required, and either the single find/replace pair or the edits list supplies the work.
struct EditArgs {
  std::string path;
  std::optional<std::string> find;
  std::optional<std::string> replace;
  std::optional<std::vector<EditPair>> edits;
};

constexpr auto kEditPair = platform::json_record<EditPair>(
    "EditPair", {platform::json_member<&EditPair::find>("find"), platform::json_member<&EditPair::replace>("replace")});

void read_from_json(JsonValueReader& r, EditPair& out) { kEditPair.read(r, out); }

constexpr auto kEditArgs = platform::json_record<EditArgs>(
    "EditArgs", {
                    platform::json_member<&EditArgs::path>("path"),
                    platform::json_member<&EditArgs::find>("find", JsonFieldRule::Optional),
                    platform::json_member<&EditArgs::replace>("replace", JsonFieldRule::Optional),
                    platform::json_member<&EditArgs::edits>("edits", JsonFieldRule::Optional),
                });

void read_from_json(JsonValueReader& r, EditArgs& out) { kEditArgs.read(r, out); }

// The outcome of a successful edit, carried from the blocking step back to the coroutine for the
// after-edit hook and the change report.
struct Edited {
  file_tools::FileVersion old;
  std::string new_text;
  std::string summary;  // the result line with any repeat warning
};

//! Whether the open file, read again from its start in pieces, holds exactly `text`.
bool same_as_open_file(int fd, std::string_view text) {
  // Reads in 1 MiB pieces with pread at explicit offsets, so the descriptor's file position is
  // left untouched.
  std::string piece(1 << 20, '\0');
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
    // An interrupted read retries at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // At end of file the file matches only if all of text was consumed, so a file shorter than
    // text gives false.
    if (n == 0) return at == text.size();
    const auto got = static_cast<std::size_t>(n);
    // A file longer than text fails as soon as a read runs past text's end.
    if (at + got > text.size() || std::string_view(piece.data(), got) != text.substr(at, got)) return false;
    at += got;
  }
}

// i is the 1-based number of the edit that failed, and n is the count of edits.
std::string refusal_not_present(std::size_t i, std::size_t n, std::string_view path) {
  return fmt::format(
      "edit {} of {}: `find` text not present in {} — no changes were written. Re-read the file; the text may "
      "have shifted or differ in whitespace.",
      i, n, path);
}

class EditFileTool final : public Tool {
 public:
  EditFileTool(std::shared_ptr<const platform::Workspace> workspace, std::shared_ptr<const SessionPolicy> policy,
               platform::BlockingPool& pool, DiffLimits limits)
      : workspace_(std::move(workspace)), policy_(policy ? std::move(policy) : std::make_shared<const SessionPolicy>()),
        pool_(pool), limits_(limits) {}

  std::string_view name() const override { return "edit_file"; }
  ToolTraits traits() const override { return ToolTraits::file_writer(); }
  std::string_view description() const override { return kEditFileDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<EditArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    auto a = std::make_shared<EditArgs>(std::move(*parsed));

    // The edit list; a non-empty `edits` wins over the single pair.
    auto edits = std::make_shared<std::vector<EditPair>>();
    // When both forms are given, a non-empty edits list wins and the pair is ignored; an empty
    // list falls back to the pair.
    if (a->edits && !a->edits->empty()) {
      *edits = std::move(*a->edits);
    } else if (a->find && a->replace) {
      edits->push_back({std::move(*a->find), std::move(*a->replace)});
    } else {
      // Missing either half of the pair, with no usable list, gives a not-ok output rather than an
      // invalid-args error.
      co_return ToolOutput::of("edit_file needs either {find, replace} or a non-empty {edits:[…]}", false);
    }

    using Step = std::variant<ToolResult, Edited>;
    // All file I/O runs on the blocking pool. The step returns either a final result (a refusal or
    // an error) or the Edited text.
    auto edit_step = [this, &a, &edits]() -> Step { return edit(a->path, *edits); };
    Step step = co_await file_tools::offload(pool_, edit_step);
    if (auto* done = std::get_if<ToolResult>(&step)) co_return std::move(*done);
    Edited& edited = std::get<Edited>(step);

    // The after-edit hook runs only once the write has been made and read back.
    co_await file_tools::run_after_file_edit(policy_.get(), a->path);

    // Building the report is also offloaded, since it works from the old and new text within
    // limits_.
    auto report = [this, &a, &edited]() -> ToolResult {
      return file_tools::written_output(std::move(edited.summary), a->path, edited.old, edited.new_text, limits_);
    };
    co_return co_await file_tools::offload(pool_, report);
  }

 private:
  std::variant<ToolResult, Edited> edit(const std::string& path, const std::vector<EditPair>& edits) const {
    auto located = file_tools::locate(*workspace_, path);
    if (!located) return ToolResult(located.error());
    const platform::ConfinedRoots& roots = located->roots;
    // O_NONBLOCK and O_NOCTTY stop the open from waiting on a special file or taking a terminal as
    // the controlling one. check_regular_file then refuses anything but a regular file and reports
    // its size.
    auto fd = roots.open(located->at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return ToolResult(file_tools::path_error(fd.error(), path));
    std::size_t size = 0;
    if (auto bad = platform::check_regular_file(fd->get(), size)) return ToolResult(ToolError::io(bad->message()));

    // The edits work on one copy of the text. A second, kept for the change report, is
    // made only of a file small enough to be listed; a larger one is compared with what
    // is still on disk instead.
    Edited out;
    std::string current;
    std::string error;
    if (!platform::read_open_file(fd->get(), size, current, error)) return ToolResult(ToolError::io(error));
    // Content that is not valid UTF-8 is refused before any edit is tried.
    if (!platform::is_valid_utf8(current)) return ToolResult(ToolError::io("stream did not contain valid UTF-8"));
    out.old.size = current.size();
    // With max_bytes at 1000, a 1000-byte file keeps a copy for the report and a 1001-byte file
    // does not.
    out.old.held = current.size() <= limits_.max_bytes;
    if (out.old.held) out.old.text = current;

    std::vector<std::size_t> repeats;
    const std::size_t n = edits.size();
    // Edits apply in order to the changing text, so a later find can match text that an earlier
    // replace inserted. Any failing edit returns before anything is written.
    for (std::size_t i = 1; i <= n; ++i) {
      const EditPair& e = edits[i - 1];
      // An empty find is refused, since it would always match at offset 0.
      if (e.find.empty()) return ToolResult(ToolOutput::of(fmt::format("edit {} of {}: `find` is empty", i, n), false));
      const std::size_t at = current.find(e.find);
      if (at == std::string::npos) return ToolResult(ToolOutput::of(refusal_not_present(i, n, path), false));
      // Only text after the first match is searched for a second one, and that search runs before
      // this replacement. A repeat is recorded for the warning, and only the first occurrence is
      // replaced.
      if (current.find(e.find, at + e.find.size()) != std::string::npos) repeats.push_back(i);
      current.replace(at, e.find.size(), e.replace);
    }
    // A large file is compared with its bytes still on disk through the open descriptor. For
    // example, replacing "a" with "a" ends here without writing.
    const bool unchanged = out.old.held ? current == out.old.text : same_as_open_file(fd->get(), current);
    if (unchanged) {
      return ToolResult(ToolOutput::of(
          fmt::format("no change: {} is byte-for-byte what it was before this call. Each `find` matched text "
                      "identical to its `replace`, so there was nothing to write. Do not report this edit as done "
                      "— the `replace` text has to actually differ from the `find` text.",
                      path),
          false));
    }

    // Checked last, so that a refused edit does not use up the approval.
    const bool guarded = is_protected_config_file(roots, located->at);
    // If the file itself is not recognised as protected, the resolved real path of its parent is
    // checked too. Either way the policy's check_protected_write decides, and at most one of the
    // two checks runs.
    if (guarded) {
      if (auto refused = file_tools::check_protected_write(*policy_, path)) return ToolResult(std::move(*refused));
    }
    auto parent = roots.parent(located->at);
    if (!parent) return ToolResult(file_tools::path_error(parent.error(), path));
    if (!guarded && is_protected_config_path(parent->real_path)) {
      if (auto refused = file_tools::check_protected_write(*policy_, path)) return ToolResult(std::move(*refused));
    }
    // The new text is written through the parent directory's handle and the entry name,
    // atomically.
    if (auto failed = platform::write_file_atomically_at(parent->dir.get(), parent->name, current)) {
      return ToolResult(ToolError::io(failed->message()));
    }
    // The file is read back and compared with the intended text. A read failure and a mismatch
    // give different not-ok outputs.
    const file_tools::ReadBack back = file_tools::compare_file(parent->dir.get(), parent->name, current);
    if (!back.readable) {
      return ToolResult(ToolOutput::of(
          fmt::format("WRITE NOT VERIFIED: {} could not be re-read after writing ({}). Do NOT report this edit as "
                      "done.",
                      path, back.error),
          false));
    }
    if (!back.same) {
      return ToolResult(ToolOutput::of(
          fmt::format("WRITE NOT PERSISTED: {} does not contain the edit after writing it. Nothing you intended is "
                      "guaranteed to be on disk — do NOT report this as done. Re-read the file and try again.",
                      path),
          false));
    }

    // Three edits to a.txt with repeats in edits 1 and 3 give "applied 3 edits to a.txt", followed
    // by the warning listing "[1, 3]".
    out.summary = n == 1 ? fmt::format("edited {}", path) : fmt::format("applied {} edits to {}", n, path);
    if (!repeats.empty()) {
      out.summary += fmt::format(
          " (warning: the `find` text for edit(s) [{}] occurs more than once; the FIRST occurrence was replaced — "
          "verify it was the intended one)",
          fmt::join(repeats, ", "));
    }
    // current is moved here because it is no longer needed once the write is verified.
    out.new_text = std::move(current);
    return out;
  }

  std::shared_ptr<const platform::Workspace> workspace_;
  std::shared_ptr<const SessionPolicy> policy_;  // never null: the default policy when none was given
  platform::BlockingPool& pool_;
  DiffLimits limits_;
};

}  // namespace

std::shared_ptr<Tool> make_edit_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                          std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool,
                                          DiffLimits limits) {
  return std::make_shared<EditFileTool>(std::move(workspace), std::move(policy), pool, limits);
}

}  // namespace morvaine::tool_host
