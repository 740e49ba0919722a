#pragma once
//! POSIX file helpers shared by everything that reads or writes files itself. All of
//! them block: call them on the blocking pool, never on an io thread.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaine::platform {

//! Writes all of `data` to `fd`, going on after short and interrupted writes. False on
//! the first error, with `errno` telling which.
bool write_all(int fd, std::string_view data);

//! The system's text for an errno value ("No such file or directory").
std::string errno_text(int error);
//! The form the daemon's routes show a failed file or process operation in:
//! "No such file or directory (os error 2)".
std::string os_error_text(int error);

//! The refusal text for a FIFO, socket or device where a file was expected.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

//! A failed file operation as a value: the system's error number, or a refusal of the
//! daemon's own (such as `kNotARegularFile`), so that each caller shows it in its own
//! form without parsing a text.
struct FileError {
  int code = 0;                 //!< errno; 0 for a refusal of the daemon's own
  std::string_view refusal;     //!< the refusal's text when `code` is 0 (static text)

  static FileError system(int error) { return {error, {}}; }
  static FileError refused(std::string_view text) { return {0, text}; }

  //! The system's message alone ("Is a directory"), or the refusal's text: what the
  //! tools show the model.
  std::string message() const;
  //! How the daemon's routes show a failed operation: "Is a directory (os error 21)";
  //! a refusal's text as it is.
  std::string display() const;

  friend bool operator==(const FileError&, const FileError&) = default;
};

//! An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  //! Closes now and reports the close's own result (a delayed write error shows here).
  int close() noexcept;
  //! Gives the descriptor up to the caller (e.g. to `fdopendir`), which then closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

//! Opens a regular file for reading. It never waits on what it opens: a FIFO, socket or
//! device is opened without blocking and refused with `kNotARegularFile`, a folder with
//! the system's "Is a directory". On failure the descriptor is empty and `error` holds
//! the text.
UniqueFd open_regular_file(const std::filesystem::path& file, std::string& error);

//! Reads up to `size` bytes at the current position, going on after interrupted reads.
//! Returns the count (0 at the end), or -1 with `errno` set.
long read_some(int fd, char* buffer, std::size_t size);

//! A whole regular file's bytes, or the error's text (see `open_regular_file`).
struct FileBytes {
  std::optional<std::string> bytes;
  std::string error;
};
FileBytes read_file_bytes(const std::filesystem::path& file);
//! As `read_file_bytes`, into `bytes` (whose memory is reused: a caller reading many
//! files keeps one buffer); false with `error` on failure, `bytes` then unspecified.
bool read_file_into(const std::filesystem::path& file, std::string& bytes, std::string& error);
//! As above, for `file` relative to the folder open as `dir` (a descriptor).
bool read_file_into(int dir, const std::filesystem::path& file, std::string& bytes, std::string& error);
//! As `read_file_bytes`, and the bytes must be UTF-8: otherwise the error is
//! "stream did not contain valid UTF-8".
FileBytes read_utf8_file(const std::filesystem::path& file);

//! How `write_file_atomically` treats the file it replaces.
struct AtomicWriteOptions {
  //! Permission bits of a new file; the process's umask still applies unless
  //! `keep_attributes` is false.
  unsigned mode = 0666;
  //! An existing file keeps its permission bits and, where the daemon may set it, its
  //! owner; a file the daemon may not write is refused (as writing it in place would
  //! be). False: the file gets exactly `mode`, whatever it had and whatever the umask.
  bool keep_attributes = true;
  //! Links at the end of the path are followed, so their target is replaced and the
  //! link stays. False: the name itself is replaced, a link there included.
  bool follow_links = true;
  //! Flushes the folder after the rename, so the new name survives a crash too; the
  //! call returns only once that flush (`FolderSync`) has succeeded.
  bool sync_folder = false;
};

//! Group commit of one folder's flushes. Each writer calls `wait_durable` after its
//! rename; it returns once a flush of the folder that began after that call has
//! finished, with that flush's outcome. Writers that arrive while a flush runs share the
//! next one, so a burst of renames costs two flushes instead of one each. Thread-safe;
//! blocks (call it on the blocking pool).
class FolderSync {
 public:
  //! Flushes a folder: 0, or the errno value of the failure.
  using Flush = std::function<int(const std::filesystem::path&)>;

  //! `flush` defaults to opening the folder and fsync-ing it.
  explicit FolderSync(std::filesystem::path dir, Flush flush = {});
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;

  //! Nothing once the folder's entries as they were at the call are on disk; otherwise
  //! the failure, given to every writer whose call that flush was to cover.
  std::optional<FileError> wait_durable();

  //! The one instance for `dir` (compared as written), made on first use and kept for
  //! the life of the process.
  static FolderSync& of(const std::filesystem::path& dir);

 private:
  struct Waiter {
    bool done = false;
    int error = 0;
  };

  std::filesystem::path dir_;
  Flush flush_;
  std::mutex mutex_;
  std::condition_variable flushed_;
  //! Writers waiting for the next flush; a flush takes them all when it begins.
  std::vector<Waiter*> waiting_;
  bool flushing_ = false;
};

//! Replaces a file's content so that no reader ever sees it half written and a failed
//! write leaves the old content: the bytes go to a temporary file of fixed-length name
//! (".morvaine-{16 hex digits}.tmp") in the same folder, which is flushed to disk and
//! renamed over the file.
//!
//! With `keep_attributes`, when that cannot be done without changing the file (its
//! folder does not let the daemon create the temporary file, or the daemon cannot give
//! it the old file's owner and group), and for a file with several names (a rename
//! would split it from the others), the file is written in place instead: truncated,
//! written and flushed. Something that is not a regular file is refused with
//! `kNotARegularFile`, a folder with "Is a directory".
//!
//! Returns the failure; nothing on success.
std::optional<FileError> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                               const AtomicWriteOptions& options = {});

//! As `write_file_atomically`, for the entry `name` of the folder open as `dir` (a
//! descriptor, O_PATH will do): every step is taken relative to that descriptor, so the
//! folder cannot be swapped for another between the checks and the rename. `name` must
//! be a single component. A link at `name` is never followed here (it is refused with
//! ELOOP when `options.follow_links` is set, replaced otherwise): resolve links first
//! (see confined_fs.hpp). `sync_folder` flushes `dir` itself.
std::optional<FileError> write_file_atomically_at(int dir, std::string_view name, std::string_view bytes,
                                                  const AtomicWriteOptions& options = {});

//! Checks that the open `fd` is a regular file, as `open_regular_file` does after its
//! open: nothing when it is (and `size` is its size), else the failure (EISDIR for a
//! folder, `kNotARegularFile` for anything else that is not a regular file).
std::optional<FileError> check_regular_file(int fd, std::size_t& size);

//! Reads all of the open regular file `fd` from its current position into `bytes`
//! (whose memory is reused); `size_hint` is the size it had when checked. False with the
//! error's text on failure.
bool read_open_file(int fd, std::size_t size_hint, std::string& bytes, std::string& error);

}  // namespace morvaine::platform
