#include "morvaine/platform/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "morvaine/platform/text.hpp"


namespace morvaine::platform {

namespace fs = std::filesystem;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string os_error_text(int error) { return errno_text(error) + " (os error " + std::to_string(error) + ")"; }

std::string FileError::message() const { return code != 0 ? errno_text(code) : std::string(refusal); }

std::string FileError::display() const { return code != 0 ? os_error_text(code) : std::string(refusal); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

namespace {

bool has_nul(const fs::path& file) { return file.native().find('\0') != std::string::npos; }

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

std::optional<FileError> failure(int error) { return FileError::system(error); }

// Truncates and writes an existing regular file where it is, then flushes it.
std::optional<FileError> write_in_place(int dir, const char* name, std::string_view bytes) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return failure(errno);
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return failure(errno);
  if (fd.close() != 0) return failure(errno);
  return std::nullopt;
}

// A fixed-length name whatever the file's own name: a note named with 250 bytes still
// has a temporary name the system accepts.
std::string temp_name() {
  // Unguessable enough that two writers never pick the same name; O_EXCL does the rest.
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format(".morvaine-{:016x}.tmp", bits);
}

int flush_folder_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

int flush_folder(const fs::path& dir) { return flush_folder_at(AT_FDCWD, dir.empty() ? "." : dir.c_str()); }

}  // namespace

FolderSync::FolderSync(fs::path dir, Flush flush)
    : dir_(std::move(dir)), flush_(flush ? std::move(flush) : Flush(flush_folder)) {}

std::optional<FileError> FolderSync::wait_durable() {
  Waiter self;
  std::unique_lock lock(mutex_);
  waiting_.push_back(&self);
  while (!self.done) {
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // No flush runs: this writer leads the next one, for everyone waiting so far (itself
    // included). Those who arrive meanwhile wait for the flush after it.
    std::vector<Waiter*> batch;
    batch.swap(waiting_);
    flushing_ = true;
    lock.unlock();
    int error = 0;
    try {
      error = flush_(dir_);
    } catch (...) {
      error = EIO;
    }
    lock.lock();
    for (Waiter* waiter : batch) {
      waiter->error = error;
      waiter->done = true;
    }
    flushing_ = false;
    flushed_.notify_all();
  }
  if (self.error != 0) return FileError::system(self.error);
  return std::nullopt;
}

FolderSync& FolderSync::of(const fs::path& dir) {
  // Never destroyed: a writer on a pool thread may still use one while the process exits.
  static auto* mutex = new std::mutex;
  static auto* folders = new std::map<fs::path, std::unique_ptr<FolderSync>>;
  std::lock_guard lock(*mutex);
  auto& slot = (*folders)[dir];
  if (!slot) slot = std::make_unique<FolderSync>(dir);
  return *slot;
}

namespace {

// Opens `file` (relative to the folder open as `dir`, or to the working directory) as
// `open_regular_file` does, and tells the size it had then.
UniqueFd open_regular_at(int dir, const fs::path& file, std::string& error, std::size_t& size) {
  if (has_nul(file)) {
    error = errno_text(EINVAL);
    return {};
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  UniqueFd fd(::openat(dir, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    error = errno_text(errno);
    return {};
  }
  if (auto failed = check_regular_file(fd.get(), size)) {
    error = failed->message();
    return {};
  }
  return fd;
}

}  // namespace

std::optional<FileError> check_regular_file(int fd, std::size_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileError::system(errno);
  if (S_ISDIR(st.st_mode)) return FileError::system(EISDIR);
  if (!S_ISREG(st.st_mode)) return FileError::refused(kNotARegularFile);
  size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return std::nullopt;
}

UniqueFd open_regular_file(const fs::path& file, std::string& error) {
  std::size_t size = 0;
  return open_regular_at(AT_FDCWD, file, error, size);
}

long read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool read_file_into(const fs::path& file, std::string& bytes, std::string& error) {
  return read_file_into(AT_FDCWD, file, bytes, error);
}

bool read_file_into(int dir, const fs::path& file, std::string& bytes, std::string& error) {
  std::size_t size = 0;
  UniqueFd fd = open_regular_at(dir, file, error, size);
  if (!fd) return false;
  return read_open_file(fd.get(), size, bytes, error);
}

bool read_open_file(int fd, std::size_t size, std::string& bytes, std::string& error) {
  // Straight into a buffer of the file's size; it keeps going if the file grew meanwhile.
  if (bytes.size() < size + 1) bytes.resize(size + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2 + 65536);
    const std::size_t room = bytes.size() - have;
    const long n = read_some(fd, bytes.data() + have, room);
    if (n < 0) {
      error = errno_text(errno);
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // A read that comes short once the size the file had is reached is its end: no
    // further read is needed to learn it. (Files that tell no size, such as those of
    // /proc, are read until a read gives nothing.)
    if (size > 0 && have >= size && static_cast<std::size_t>(n) < room) break;
  }
  bytes.resize(have);
  return true;
}

FileBytes read_file_bytes(const fs::path& file) {
  FileBytes out;
  std::string bytes;
  if (read_file_into(file, bytes, out.error)) out.bytes = std::move(bytes);
  return out;
}

FileBytes read_utf8_file(const fs::path& file) {
  FileBytes out = read_file_bytes(file);
  if (out.bytes && !is_valid_utf8(*out.bytes)) {
    out.bytes.reset();
    out.error = "stream did not contain valid UTF-8";
  }
  return out;
}

std::optional<FileError> write_file_atomically(const fs::path& file, std::string_view bytes,
                                               const AtomicWriteOptions& options) {
  if (has_nul(file)) return failure(EINVAL);
  const fs::path target = options.follow_links ? write_target(file) : file;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return failure(EISDIR);
  UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failure(errno);
  AtomicWriteOptions at_options = options;
  at_options.sync_folder = false;
  if (auto failed = write_file_atomically_at(folder.get(), name.native(), bytes, at_options)) return failed;
  if (options.sync_folder) return FolderSync::of(dir).wait_durable();
  return std::nullopt;
}

std::optional<FileError> write_file_atomically_at(int dir, std::string_view name_text, std::string_view bytes,
                                                  const AtomicWriteOptions& options) {
  const std::string name(name_text);
  if (name.empty() || name == "." || name == "..") return failure(EISDIR);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return failure(EINVAL);
  struct stat st {};
  const bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return failure(errno);
  // With links followed, a link here is one that could not be followed (a loop, a chain
  // too long, or one put in place after the caller resolved the path): it is refused
  // rather than replaced.
  const bool replaces_link = exists && S_ISLNK(st.st_mode);
  if (replaces_link && options.follow_links) return failure(ELOOP);
  const bool replaces_file = exists && !replaces_link;
  if (replaces_file) {
    if (S_ISDIR(st.st_mode)) return failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return FileError::refused(kNotARegularFile);
    // Writing in place would have been refused; the rename must not get round that.
    if (options.keep_attributes && ::faccessat(dir, name.c_str(), W_OK, 0) != 0) return failure(errno);
  }
  const bool may_write_in_place = options.keep_attributes && replaces_file;
  if (may_write_in_place && st.st_nlink > 1) return write_in_place(dir, name.c_str(), bytes);

  const mode_t mode = static_cast<mode_t>(options.mode & 07777);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = temp_name();
    fd = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd && errno != EEXIST) {
      // A folder the daemon may not create files in, while the file itself is writable.
      if (may_write_in_place) return write_in_place(dir, name.c_str(), bytes);
      return failure(errno);
    }
  }
  if (!fd) return failure(EEXIST);
  auto fail = [&](int error) -> std::optional<FileError> {
    fd.close();
    ::unlinkat(dir, temp.c_str(), 0);
    return failure(error);
  };

  if (!options.keep_attributes) {
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  } else if (replaces_file) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // The daemon may not give the file away (it is not root and the file is someone
      // else's, or of a group it is not in). Unless the new file happens to match, a
      // rename would change who owns the file: write it in place instead.
      struct stat made {};
      if (::fstat(fd.get(), &made) != 0 || made.st_uid != st.st_uid || made.st_gid != st.st_gid) {
        fd.close();
        ::unlinkat(dir, temp.c_str(), 0);
        return write_in_place(dir, name.c_str(), bytes);
      }
    }
  }
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) {
    const int error = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return failure(error);
  }
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return failure(error);
  }
  if (options.sync_folder) {
    if (const int error = flush_folder_at(dir, "."); error != 0) return failure(error);
  }
  return std::nullopt;
}

}  // namespace morvaine::platform
