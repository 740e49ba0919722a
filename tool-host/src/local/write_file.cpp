// write_file: creates a file or replaces its whole content, then proves the bytes landed.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "morvaine/platform/json_reader.hpp"
#include "morvaine/tool_host/protected_files.hpp"
#include "support/file_tools.hpp"

namespace morvaine::tool_host {
namespace {

namespace fs = std::filesystem;
using platform::JsonValueReader;

constexpr std::string_view kWriteFileDescription = "Create or overwrite a file. args: {path, content}";

struct WriteArgs {
  std::string path;
  std::string content;
};

constexpr auto kWriteArgs = platform::json_record<WriteArgs>(
    "WriteArgs", {platform::json_member<&WriteArgs::path>("path"), platform::json_member<&WriteArgs::content>("content")});

void read_from_json(JsonValueReader& r, WriteArgs& out) { kWriteArgs.read(r, out); }

// What the blocking part leaves for the rest of the call: the file as it was before.
struct Written {
  file_tools::FileVersion old;
  bool unchanged = false;  // the same bytes, where the old text was too large to hold
};

class WriteFileTool final : public Tool {
 public:
  WriteFileTool(std::shared_ptr<const platform::Workspace> workspace, std::shared_ptr<const SessionPolicy> policy,
                platform::BlockingPool& pool, DiffLimits limits)
      : workspace_(std::move(workspace)), policy_(policy ? std::move(policy) : std::make_shared<const SessionPolicy>()),
        pool_(pool), limits_(limits) {}

  std::string_view name() const override { return "write_file"; }
  ToolTraits traits() const override { return ToolTraits::file_writer(); }
  std::string_view description() const override { return kWriteFileDescription; }

  boost::asio::awaitable<ToolResult> call(Json args) override {
    auto parsed = platform::read_json_value_as<WriteArgs>(args);
    if (!parsed) co_return ToolError::invalid_args(parsed.error().to_string());
    auto a = std::make_shared<WriteArgs>(std::move(*parsed));

    using Step = std::variant<ToolResult, Written>;
    auto write_step = [this, &a]() -> Step { return write(*a); };
    Step step = co_await file_tools::offload(pool_, write_step);
    if (auto* done = std::get_if<ToolResult>(&step)) co_return std::move(*done);
    Written& written = std::get<Written>(step);

    co_await file_tools::run_after_file_edit(policy_.get(), a->path);

    auto report = [this, &a, &written]() -> ToolResult {
      return file_tools::written_output(fmt::format("wrote {} ({} bytes)", a->path, a->content.size()), a->path,
                                        written.old, a->content, limits_, written.unchanged);
    };
    co_return co_await file_tools::offload(pool_, report);
  }

 private:
  // Resolves, writes and verifies; a result here ends the call. Every step goes through
  // the folder opened below the workspace's roots, never through the path's text again.
  std::variant<ToolResult, Written> write(const WriteArgs& a) const {
    auto located = file_tools::locate(*workspace_, a.path);
    if (!located) return ToolResult(located.error());
    const platform::ConfinedRoots& roots = located->roots;
    // Asked before anything is created: by the path as written and where it leads.
    const bool guarded = is_protected_config_file(roots, located->at);
    if (guarded) {
      if (auto refused = file_tools::check_protected_write(*policy_, a.path)) return ToolResult(std::move(*refused));
    }
    auto parent = roots.parent(located->at, {.create_folders = true});
    if (!parent) return ToolResult(file_tools::path_error(parent.error(), a.path));
    // The folder the file really lands in, should it differ from what was judged above.
    if (!guarded && is_protected_config_path(parent->real_path)) {
      if (auto refused = file_tools::check_protected_write(*policy_, a.path)) return ToolResult(std::move(*refused));
    }
    const int dir = parent->dir.get();

    // A missing or non-UTF-8 file counts as empty: the whole content is then new. One
    // too large to hold is only compared, in pieces, when the sizes match.
    Written written;
    written.old = file_tools::read_old_version(dir, parent->name, limits_.max_bytes);
    if (!written.old.held && written.old.size == a.content.size()) {
      written.unchanged = file_tools::compare_file(dir, parent->name, a.content).same;
    }

    if (auto error = platform::write_file_atomically_at(parent->dir.get(), parent->name, a.content)) {
      return ToolResult(ToolError::io(error->message()));
    }

    const file_tools::ReadBack back = file_tools::compare_file(dir, parent->name, a.content);
    if (!back.readable) {
      return ToolResult(ToolOutput::of(
          fmt::format("WRITE NOT VERIFIED: {} could not be re-read after writing ({}). Do NOT report this write "
                      "as done.",
                      a.path, back.error),
          false));
    }
    if (!back.same) {
      return ToolResult(ToolOutput::of(
          fmt::format("WRITE NOT PERSISTED: {} does not contain what was just written. Nothing you intended is "
                      "guaranteed to be on disk — do NOT report this as done. Re-read the file and try again.",
                      a.path),
          false));
    }
    return written;
  }

  std::shared_ptr<const platform::Workspace> workspace_;
  std::shared_ptr<const SessionPolicy> policy_;  // never null: the default policy when none was given
  platform::BlockingPool& pool_;
  DiffLimits limits_;
};

}  // namespace

std::shared_ptr<Tool> make_write_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                           std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool,
                                           DiffLimits limits) {
  return std::make_shared<WriteFileTool>(std::move(workspace), std::move(policy), pool, limits);
}

}  // namespace morvaine::tool_host
