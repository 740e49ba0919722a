// Reading regular files without waiting on anything else, and replacing a file's content
// without ever leaving it half written.
#include "morvaine/platform/file_io.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_plain(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool no_temporary_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".morvaine-", 0) == 0) return false;
  }
  return true;
}

//! Runs `body` as the unprivileged user 65534, in a child when this process is root
//! (root ignores the permissions these tests are about). True when it returned true.
bool as_unprivileged(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool dropped = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    ::_exit(dropped && body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ReadFile, RegularFilesOnlyAndNeverWaiting) {
  morvaine::testing::TempDir dir;
  write_plain(dir.path() / "a.txt", "hello");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder");
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"a.txt", "hello", ""},
      {"fifo", std::nullopt, std::string(kNotARegularFile)},  // no writer: opening must not wait
      {"folder", std::nullopt, "Is a directory"},
      {"missing", std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBytes got = read_file_bytes(dir.path() / c.name);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_EQ(read_file_bytes("/dev/zero").error, kNotARegularFile);
}

TEST(WriteAtomically, NewAndReplacedFilesKeepWhatTheyHad) {
  morvaine::testing::TempDir dir;
  const fs::path file = dir.path() / "run.sh";

  ASSERT_EQ(write_file_atomically(file, "#!/bin/sh\n", {.mode = 0644}), std::nullopt);
  EXPECT_EQ(read_all(file), "#!/bin/sh\n");
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u & ~static_cast<unsigned>(::umask(::umask(0))));

  ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
  const ino_t first = stat_of(file).st_ino;
  ASSERT_EQ(write_file_atomically(file, "echo hi\n"), std::nullopt);
  EXPECT_EQ(read_all(file), "echo hi\n");
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0750u);
  EXPECT_NE(stat_of(file).st_ino, first);  // replaced, not rewritten

  // A link is written through and stays; without following, the name itself is replaced.
  write_plain(dir.path() / "target", "old");
  fs::create_symlink("target", dir.path() / "link");
  ASSERT_EQ(write_file_atomically(dir.path() / "link", "through"), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_all(dir.path() / "target"), "through");
  ASSERT_EQ(write_file_atomically(dir.path() / "link", "{}", {.mode = 0600, .keep_attributes = false,
                                                              .follow_links = false, .sync_folder = true}),
            std::nullopt);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_all(dir.path() / "link"), "{}");
  EXPECT_EQ(read_all(dir.path() / "target"), "through");
  EXPECT_EQ(stat_of(dir.path() / "link").st_mode & 07777, 0600u);  // exactly, whatever the umask

  // Names of any length up to the system's limit: the temporary name has a fixed length.
  const fs::path long_name = dir.path() / std::string(250, 'n');
  EXPECT_EQ(write_file_atomically(long_name, "x"), std::nullopt);
  EXPECT_EQ(read_all(long_name), "x");
  EXPECT_TRUE(no_temporary_files(dir.path()));
}

TEST(WriteAtomically, RefusesWhatIsNotARegularFile) {
  morvaine::testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder");
  EXPECT_EQ(write_file_atomically(dir.path() / "fifo", "x"), FileError::refused(kNotARegularFile));
  EXPECT_EQ(write_file_atomically(dir.path() / "folder", "x"), FileError::system(EISDIR));
  fs::create_symlink("loop", dir.path() / "loop");
  EXPECT_EQ(write_file_atomically(dir.path() / "loop", "x"), FileError::system(ELOOP));
  EXPECT_EQ(write_file_atomically(dir.path() / "missing/x", "x"), FileError::system(ENOENT));
  // The two forms of one failure: the system's message for a model, with its number
  // for a route's reply.
  EXPECT_EQ(FileError::system(EISDIR).message(), "Is a directory");
  EXPECT_EQ(FileError::system(EISDIR).display(), "Is a directory (os error 21)");
  EXPECT_EQ(FileError::refused(kNotARegularFile).display(), kNotARegularFile);
  EXPECT_TRUE(no_temporary_files(dir.path()));
}

// A writable file in a folder the writer may not add to: written in place.
TEST(WriteAtomically, ReadOnlyFolderFallsBackToWritingInPlace) {
  morvaine::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path folder = dir.path() / "locked";
  fs::create_directories(folder);
  const fs::path file = folder / "data.txt";
  write_plain(file, "old content\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const ino_t inode = stat_of(file).st_ino;
  EXPECT_TRUE(as_unprivileged([&] { return !write_file_atomically(file, "new\n").has_value(); }));
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(read_all(file), "new\n");
  EXPECT_EQ(stat_of(file).st_ino, inode);
  EXPECT_TRUE(no_temporary_files(folder));
}

// Someone else's file the writer may write: a replacement would be the writer's own, so
// it is written in place and keeps its owner.
TEST(WriteAtomically, FileOfAnotherOwnerIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file owned by another user";
  morvaine::testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path folder = dir.path() / "shared";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const fs::path file = folder / "config.txt";
  write_plain(file, "root's\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_TRUE(as_unprivileged([&] { return !write_file_atomically(file, "changed\n").has_value(); }));
  EXPECT_EQ(read_all(file), "changed\n");
  EXPECT_EQ(stat_of(file).st_uid, 0u);
  EXPECT_TRUE(no_temporary_files(folder));
}

// Each writer returns only after a flush that began after its rename has ended: the
// flush records how many renames it covers when it begins.
TEST(FolderSync, EveryWriterWaitsForAFlushThatBeganAfterItsRename) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 25;
  std::atomic<int> renamed{0};
  std::mutex mutex;
  int covered = 0;  // renames before the start of the latest flush that has ended
  int flushes = 0;
  FolderSync sync("unused", [&](const fs::path&) {
    const int begins_at = renamed.load();
    std::this_thread::yield();
    std::lock_guard lock(mutex);
    covered = std::max(covered, begins_at);
    ++flushes;
    return 0;
  });
  std::vector<std::thread> writers;
  std::atomic<int> uncovered{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        const int ticket = ++renamed;
        if (sync.wait_durable()) ++uncovered;
        std::lock_guard lock(mutex);
        if (covered < ticket) ++uncovered;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(uncovered.load(), 0);
  EXPECT_LE(flushes, kThreads * kWrites);
}

// A flush's failure reaches each writer it was to cover, and only those: the first
// flush succeeds while the others queue behind it; every later one fails.
TEST(FolderSync, FailedFlushIsReportedToEveryWriterItCovered) {
  std::promise<void> first_started, release_first;
  auto release = release_first.get_future().share();
  std::atomic<int> calls{0};
  FolderSync sync("unused", [&](const fs::path&) {
    if (calls++ > 0) return EIO;
    first_started.set_value();
    release.wait();
    return 0;
  });
  std::optional<FileError> first_result = FileError::refused("not run");
  std::thread first([&] { first_result = sync.wait_durable(); });
  first_started.get_future().wait();
  constexpr int kLater = 5;
  std::vector<std::optional<FileError>> later(kLater);
  std::vector<std::thread> others;
  for (int i = 0; i < kLater; ++i) others.emplace_back([&, i] { later[i] = sync.wait_durable(); });
  release_first.set_value();
  first.join();
  for (auto& other : others) other.join();
  EXPECT_EQ(first_result, std::nullopt);
  for (const auto& result : later) EXPECT_EQ(result, FileError::system(EIO));
  EXPECT_GE(calls.load(), 2);
}

// Many writers replacing their own files in one folder at once, each several times in a
// row: every write succeeds and each file holds its writer's last content.
TEST(WriteAtomically, ConcurrentFlushedWritesInOneFolderAllLand) {
  morvaine::testing::TempDir dir;
  constexpr int kThreads = 6;
  constexpr int kWrites = 10;
  const AtomicWriteOptions options{.mode = 0600, .keep_attributes = false, .follow_links = false, .sync_folder = true};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const fs::path file = dir.path() / ("s" + std::to_string(t) + ".json");
      for (int i = 0; i < kWrites; ++i) {
        if (write_file_atomically(file, std::to_string(t) + ":" + std::to_string(i), options)) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(read_all(dir.path() / ("s" + std::to_string(t) + ".json")),
              std::to_string(t) + ":" + std::to_string(kWrites - 1));
  }
  EXPECT_TRUE(no_temporary_files(dir.path()));
}

}  // namespace
}  // namespace morvaine::platform
