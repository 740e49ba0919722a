/*
 * Helpers shared by the core tests. They re-export the testing library's process and async
 * helpers, and add binary-mode file helpers, a workspace with one root, and FakeTool, whose call
 * runs a function supplied by the test so that a test can script what a tool returns.
 */
#pragma once
// Shared helpers of the tool host core's tests.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"
#include "morvaine/tool_host/tool.hpp"

namespace morvaine::tool_host::testing {

using morvaine::testing::eventually;
using morvaine::testing::is_running;
using morvaine::testing::no_children_left;
using morvaine::testing::run_sync;

using morvaine::testing::blocking_pool;

//! A workspace of `root` alone, shared the way the tools hold it.
inline std::shared_ptr<const platform::Workspace> workspace_of(std::filesystem::path root) {
  // The second Workspace member is left empty. The workspace is shared through a const pointer,
  // the same way the tools hold it.
  return std::make_shared<const platform::Workspace>(platform::Workspace{std::move(root), {}});
}

// Binary mode keeps CR bytes, so a test sees exactly the bytes on disk.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  // Creates missing parent folders and truncates any existing file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Unlike write_text, this creates no folders, so the parent folder must already exist.
inline void append_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

using morvaine::testing::TempDir;

//! A tool whose call runs a function of the arguments.
class FakeTool final : public Tool {
 public:
  FakeTool(std::string name, std::string description, std::function<ToolResult(Json)> body,
           std::optional<ToolTraits> traits = std::nullopt)
      : name_(std::move(name)), description_(std::move(description)), body_(std::move(body)), traits_(traits) {}

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  // Without traits given to the constructor, the base class defaults apply.
  ToolTraits traits() const override { return traits_ ? *traits_ : Tool::traits(); }
  // The body runs at once, inside the coroutine, with no suspension.
  boost::asio::awaitable<ToolResult> call(Json args) override { co_return body_(std::move(args)); }

 private:
  std::string name_;
  std::string description_;
  std::function<ToolResult(Json)> body_;
  std::optional<ToolTraits> traits_;
};

}  // namespace morvaine::tool_host::testing
