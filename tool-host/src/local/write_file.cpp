// write_file: creates a file or replaces its whole content, then proves the bytes landed.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "morvaine/platform/json_reader.hpp"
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
  std::string old_text;
};

class WriteFileTool final : public Tool {
 public:
  WriteFileTool(std::shared_ptr<const platform::Workspace> workspace, std::shared_ptr<const SessionPolicy> policy,
                platform::BlockingPool& pool)
      : workspace_(std::move(workspace)), policy_(policy ? std::move(policy) : std::make_shared<const SessionPolicy>()),
        pool_(pool) {}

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

    auto report = [&a, &written]() -> ToolResult {
      return file_tools::written_output(fmt::format("wrote {} ({} bytes)", a->path, a->content.size()),
                                        a->path, written.old_text, a->content);
    };
    co_return co_await file_tools::offload(pool_, report);
  }

 private:
  // Resolves, writes and verifies; a result here ends the call.
  std::variant<ToolResult, Written> write(const WriteArgs& a) const {
    auto resolved = file_tools::resolve(*workspace_, a.path);
    if (!resolved) return ToolResult(resolved.error());
    const fs::path& file = *resolved;
    if (auto refused = file_tools::check_protected_write(*policy_, *workspace_, file, a.path)) {
      return ToolResult(std::move(*refused));
    }
    if (file.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      if (ec) return ToolResult(ToolError::io(ec.message()));
    }
    // A missing or non-UTF-8 file counts as empty: the whole content is then new.
    Written written;
    auto old = file_tools::read_utf8_file(file);
    if (old.bytes) written.old_text = std::move(*old.bytes);

    if (auto error = file_tools::replace_file_content(file, a.content)) return ToolResult(ToolError::io(*error));

    auto back = file_tools::read_file_bytes(file);
    if (!back.bytes) {
      return ToolResult(ToolOutput::of(
          fmt::format("WRITE NOT VERIFIED: {} could not be re-read after writing ({}). Do NOT report this write "
                      "as done.",
                      a.path, back.error),
          false));
    }
    if (*back.bytes != a.content) {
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
};

}  // namespace

std::shared_ptr<Tool> make_write_file_tool(std::shared_ptr<const platform::Workspace> workspace,
                                           std::shared_ptr<const SessionPolicy> policy, platform::BlockingPool& pool) {
  return std::make_shared<WriteFileTool>(std::move(workspace), std::move(policy), pool);
}

}  // namespace morvaine::tool_host
