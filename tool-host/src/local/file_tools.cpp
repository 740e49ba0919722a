#include "local/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvaine/platform/ids.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "morvaine/tool_host/diff.hpp"
#include "morvaine/tool_host/hook_runner.hpp"
#include "morvaine/tool_host/structure.hpp"

namespace morvaine::tool_host::file_tools {
namespace fs = std::filesystem;
using platform::write_all;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  //! Closes now, reporting the close's own failure (a delayed write error).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Where a write to `file` really lands: links at the end of the path are followed, so
// that the rename replaces their target and leaves the link in place.
fs::path write_target(fs::path file) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec)) || ec) break;
    fs::path link = fs::read_symlink(file, ec);
    if (ec) break;
    file = link.is_absolute() ? link : file.parent_path() / link;
  }
  return file;
}

}  // namespace

boost::system::result<fs::path, ToolError> resolve(const fs::path& root, std::string_view path) {
  auto resolved = platform::resolve_workspace_path(root, path);
  if (!resolved) return ToolError::path_escape(std::string(path));
  return std::move(*resolved);
}

bool has_nul(const fs::path& file) { return file.native().find('\0') != std::string::npos; }

FileBytes read_bytes(const fs::path& file) {
  FileBytes out;
  if (has_nul(file)) {
    out.error = kNulInPath;
    return out;
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    out.error = errno_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno_text(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = errno_text(EISDIR);
    return out;
  }
  // Read straight into a buffer of the file's size; keep going if it grew meanwhile.
  std::string bytes;
  std::size_t have = 0;
  std::size_t want = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  bytes.resize(want + 1);
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2 + 65536);
    const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno_text(errno);
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  out.bytes = std::move(bytes);
  return out;
}

FileBytes read_utf8(const fs::path& file) {
  FileBytes out = read_bytes(file);
  if (out.bytes && !platform::is_valid_utf8(*out.bytes)) {
    out.bytes.reset();
    out.error = "stream did not contain valid UTF-8";
  }
  return out;
}

std::optional<std::string> replace_file_content(const fs::path& file, std::string_view content) {
  if (has_nul(file)) return std::string(kNulInPath);
  const fs::path target = write_target(file);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errno_text(errno);
  if (exists) {
    if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
    // Writing in place would have been refused; the rename must not get round that.
    if (::access(target.c_str(), W_OK) != 0) return errno_text(errno);
  }
  // A device or pipe has nothing to keep safe, and a file with several names would be
  // split from the others by a rename: those are written in place, as before.
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0) return errno_text(errno);
    if (!write_all(fd.get(), content)) return errno_text(errno);
    if (S_ISREG(st.st_mode) && ::fsync(fd.get()) != 0) return errno_text(errno);
    if (fd.close() != 0) return errno_text(errno);
    return std::nullopt;
  }

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / (".morvaine-write-" + platform::to_string(platform::new_uuid_v4()).substr(0, 8) + ".tmp");
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return errno_text(errno);
  }
  if (raw < 0) return errno_text(EEXIST);
  Fd fd(raw);
  auto fail = [&](int error) -> std::optional<std::string> {
    ::unlink(temp.c_str());
    return errno_text(error);
  };
  if (exists) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
    // Keeps the owner where the daemon may (as root, or a group it belongs to).
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    }
  }
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return std::nullopt;
}

std::string hook_input(std::string_view path, std::string_view event) {
  std::string out;
  platform::JsonObjectWriter w(out);
  w.field("file_path", path).field("hook_event_name", event);
  w.close();
  return out;
}

boost::asio::awaitable<void> run_after_file_edit(const SessionPolicy* policy, std::string path) {
  if (policy == nullptr || policy->hooks.is_empty()) co_return;
  const std::string input = hook_input(path, "afterFileEdit");
  (void)co_await run_hooks(policy->hooks, "afterFileEdit", path, input);
}

ToolOutput written_output(std::string text, std::string_view path, std::string_view old_text,
                          std::string_view new_text) {
  if (auto warning = structure_warning(path, old_text, new_text)) text += *warning;
  ToolOutput out = ToolOutput::of(std::move(text));
  if (auto listing = unified_diff(path, old_text, new_text)) {
    out = std::move(out).with_diff(path, std::move(*listing));
  }
  return out;
}

}  // namespace morvaine::tool_host::file_tools
