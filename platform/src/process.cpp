#include "morvaine/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace morvaine::platform {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------
// Process-wide settings and environment

void init_process_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

std::once_flag g_signals_once;

bool is_secret_entry(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(std::begin(kSecretEnvironmentNames), std::end(kSecretEnvironmentNames), name) !=
         std::end(kSecretEnvironmentNames);
}

}  // namespace

std::vector<std::string> scrub_environment(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) { return is_secret_entry(entry); });
  return entries;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!is_secret_entry(*entry)) entries.emplace_back(*entry);
  }
  return entries;
}

void erase_secrets_from_environment() {
  for (std::string_view name : kSecretEnvironmentNames) {
    const std::string key(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.size() > key.size() && text.compare(0, key.size(), key) == 0 && text[key.size()] == '=') {
        // The bytes themselves: /proc/<pid>/environ shows the block the process started
        // with, whatever unsetenv does to the list of pointers into it.
        std::memset(*entry + key.size() + 1, 0, text.size() - key.size() - 1);
      }
    }
    ::unsetenv(key.c_str());
  }
}

SpawnOptions SpawnOptions::shell(std::string command) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(command)};
  return options;
}

// ---------------------------------------------------------------------------------------
// Looking at processes through /proc

namespace {

//! What /proc/<pid>/stat says of a process that matters here. `start` (clock ticks after
//! boot) tells a process from a later one that got the same number.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  unsigned long long start = 0;
};

std::optional<ProcStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t n;
  while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The command name in parentheses may hold anything, ")" too: the fields follow the last one.
  const char* fields = std::strrchr(text, ')');
  if (fields == nullptr) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = 0;
  if (std::sscanf(fields + 1, " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &ppid, &pgid, &sid, &stat.start) != 5) {
    return std::nullopt;
  }
  stat.ppid = ppid;
  stat.pgid = pgid;
  stat.sid = sid;
  return stat;
}

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

std::vector<ProcStat> every_process() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    if (auto stat = read_stat(static_cast<pid_t>(std::atol(entry->d_name)))) out.push_back(*stat);
  }
  ::closedir(dir);
  return out;
}

//! The children of processes, from each thread's "children" list, or from a scan of
//! every process where the kernel keeps no such list. One table serves one look: the
//! scan is made at most once.
class ProcessTable {
 public:
  std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    if (!lists_children()) {
      scan();
      const auto [first, last] = by_parent_.equal_range(pid);
      for (auto it = first; it != last; ++it) out.push_back(it->second);
      return out;
    }
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
      if (!all_digits(entry->d_name)) continue;
      std::ifstream list(task + "/" + entry->d_name + "/children");
      long child = 0;
      while (list >> child) out.push_back(static_cast<pid_t>(child));
    }
    ::closedir(dir);
    return out;
  }

  //! The processes below `roots`, roots included, each once.
  std::vector<ProcStat> descendants(const std::vector<pid_t>& roots) {
    std::vector<ProcStat> out;
    std::set<pid_t> seen;
    std::vector<pid_t> stack(roots.begin(), roots.end());
    while (!stack.empty()) {
      const pid_t pid = stack.back();
      stack.pop_back();
      if (!seen.insert(pid).second) continue;
      auto stat = read_stat(pid);
      if (!stat) continue;
      out.push_back(*stat);
      for (pid_t child : children(pid)) stack.push_back(child);
    }
    return out;
  }

 private:
  static bool lists_children() {
    static const bool listed = [] {
      const std::string own = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
      return ::access(own.c_str(), R_OK) == 0;
    }();
    return listed;
  }

  void scan() {
    if (scanned_) return;
    scanned_ = true;
    for (const ProcStat& p : every_process()) by_parent_.emplace(p.ppid, p.pid);
  }

  bool scanned_ = false;
  std::multimap<pid_t, pid_t> by_parent_;
};

//! Whether the process holds an open descriptor on one of the pipes `inodes` name.
bool holds_pipe(pid_t pid, const std::vector<ino_t>& inodes) {
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "pipe:[%llu]", &inode) == 1 &&
        std::find(inodes.begin(), inodes.end(), static_cast<ino_t>(inode)) != inodes.end()) {
      holds = true;
      break;
    }
  }
  ::closedir(dir);
  return holds;
}

//! Opens a pidfd on the process `stat` describes, unless the number now names another
//! process (the first one ended and the number was reused); -1 then.
int open_same_process(const ProcStat& stat) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, stat.pid, 0));
  if (pidfd < 0) return -1;
  // Checked after the open: from here on the pidfd holds the process, whatever its number.
  const auto now = read_stat(stat.pid);
  if (!now || now->start != stat.start) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

void signal_pidfd(int pidfd, int signal) { (void)::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The live process groups, and reaping

namespace {

//! Every child's process group the daemon started and has not finished with, so that
//! shutdown can end them all. A group stays listed while its leader is unreaped, which
//! keeps its id from being reused. A released child's group stays listed after its
//! leader was reaped too (it may have left processes behind, `server &`); shutdown then
//! looks for processes of this session that are still in it.
//! Reaping happens under the registry's lock, so a group is never signalled after its
//! leader was reaped unless shutdown has checked that the group still exists.
//!
//! Once the daemon adopts orphans (`adopt_orphans`), what a child leaves behind when its
//! parent ends becomes the daemon's child. Those are reaped here as they exit, but never
//! a leader the daemon started: a child is started and listed under the lock, and the
//! reap of orphans looks at the list under it, so a leader's exit status stays for its
//! owner, who watches it through the pidfd.
class ChildGroups {
 public:
  static ChildGroups& instance() {
    // Never destroyed: children may be reaped during exit.
    static ChildGroups* groups = new ChildGroups;
    return *groups;
  }

  //! Starts a child with `start` (returns its pid, or a negative errno) and lists it,
  //! with the inodes of its pipes. ECANCELED once new children are refused (shutdown):
  //! nothing is started then.
  template <typename Start>
  pid_t start_listed(Start start, std::vector<ino_t> pipes) {
    std::lock_guard lock(mutex_);
    if (refusing_) return -ECANCELED;
    const pid_t pid = start();
    if (pid > 0) live_.emplace(pid, std::move(pipes));
    return pid;
  }

  //! Reaps `pid` if it has exited. Returns the wait status, or nothing while it runs.
  //! `released`: the group may outlive its leader and stays known to shutdown.
  std::optional<int> try_reap(pid_t pid, bool released) {
    std::lock_guard lock(mutex_);
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == 0) return std::nullopt;
    live_.erase(pid);
    if (released) left_behind_.insert(pid);
    return status;
  }

  //! For a child that never got going: SIGKILL to its group, then the (prompt) reap.
  void kill_and_reap(pid_t pid) {
    std::lock_guard lock(mutex_);
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    live_.erase(pid);
  }

  void refuse_new() {
    std::lock_guard lock(mutex_);
    refusing_ = true;
  }

  void adopt() {
    std::lock_guard lock(mutex_);
    adopting_ = true;
  }

  //! Sends `signal` to the group of the live child `leader` and to every process that
  //! left the group but can be traced to it: one below the leader, or an orphan the
  //! daemon adopted that stayed in the group or holds one of the child's pipes (and
  //! what is below those). With `keep`, the pidfds of the processes outside the group
  //! are added to it, so that a later signal reaches the same processes.
  void signal_owner(pid_t leader, int signal, std::vector<int>* keep = nullptr) {
    std::lock_guard lock(mutex_);
    const auto owner = live_.find(leader);
    if (owner == live_.end()) return;
    // The escapees are found first: killing the leader would hand its children over.
    ProcessTable table;
    std::vector<pid_t> roots = {leader};
    for (const ProcStat& orphan : adopted_children(table)) {
      if (orphan.pgid == leader || holds_pipe(orphan.pid, owner->second)) roots.push_back(orphan.pid);
    }
    std::vector<int> escapees;
    for (const ProcStat& p : table.descendants(roots)) {
      if (p.pgid == leader) continue;  // the group's signal reaches it
      const int pidfd = open_same_process(p);
      if (pidfd >= 0) escapees.push_back(pidfd);
    }
    ::kill(-leader, signal);
    for (int pidfd : escapees) {
      signal_pidfd(pidfd, signal);
      if (keep != nullptr) {
        keep->push_back(pidfd);
      } else {
        ::close(pidfd);
      }
    }
  }

  //! Reaps the orphans the daemon adopted that have exited.
  void reap_adopted() {
    std::lock_guard lock(mutex_);
    if (!adopting_) return;
    ProcessTable table;
    for (const ProcStat& orphan : adopted_children(table)) {
      while (::waitpid(orphan.pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
      }
    }
  }

  void signal_all(int signal) {
    std::lock_guard lock(mutex_);
    for (const auto& [pid, pipes] : live_) ::kill(-pid, signal);
    if (adopting_) {
      // Everything below the daemon that it started, or that what it started left
      // behind, whatever group or session it moved to.
      ProcessTable table;
      std::vector<pid_t> roots;
      for (pid_t child : table.children(::getpid())) {
        const auto stat = read_stat(child);
        if (stat && stat->pgid != ::getpgrp()) roots.push_back(child);
      }
      for (const ProcStat& p : table.descendants(roots)) {
        if (live_.count(p.pgid) != 0 || left_behind_.count(p.pgid) != 0) continue;  // signalled as a group
        const int pidfd = open_same_process(p);
        if (pidfd < 0) continue;
        signal_pidfd(pidfd, signal);
        ::close(pidfd);
      }
    }
    if (left_behind_.empty()) return;
    // Groups whose leader is gone: signalled only while some process of this session is
    // still in them (a group id is not reused while any process holds it).
    std::set<pid_t> still_there;
    const pid_t session = ::getsid(0);
    for (const ProcStat& p : every_process()) {
      if (p.sid == session && left_behind_.count(p.pgid) != 0) still_there.insert(p.pgid);
    }
    for (pid_t group : still_there) ::kill(-group, signal);
    left_behind_ = std::move(still_there);
  }

 private:
  //! The daemon's children that it did not start itself: orphans it adopted. Children in
  //! the daemon's own process group are someone else's (a library's, a test's) and are
  //! left alone. Called under the lock.
  std::vector<ProcStat> adopted_children(ProcessTable& table) const {
    std::vector<ProcStat> out;
    if (!adopting_) return out;
    for (pid_t child : table.children(::getpid())) {
      if (live_.count(child) != 0) continue;
      const auto stat = read_stat(child);
      if (stat && stat->pgid != ::getpgrp()) out.push_back(*stat);
    }
    return out;
  }

  std::mutex mutex_;
  //! Unreaped leaders, with the inodes of the pipes between them and the daemon.
  std::map<pid_t, std::vector<ino_t>> live_;
  std::set<pid_t> left_behind_;
  bool refusing_ = false;
  bool adopting_ = false;
};

//! Where the SIGCHLD handler wakes the reaper thread (-1 until it runs).
std::atomic<int> g_reaper_wake{-1};

extern "C" void on_child_signal(int) {
  const int saved = errno;
  const int fd = g_reaper_wake.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  errno = saved;
}

//! Reaps children the daemon no longer waits for itself: one that did not die at once
//! after SIGKILL (a process in uninterruptible sleep), or one given up with `release`
//! that may run for hours. It watches each child's pidfd, so any number of them can be
//! pending and each is reaped as soon as it exits; no io thread ever blocks on one.
//! Once orphans are adopted, every SIGCHLD wakes it to reap those that exited too.
//! Lives for the whole process.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: the thread may still be waiting at exit.
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  //! Takes ownership of `pidfd`. With `kill_at`, the group gets SIGKILL at that time, as
  //! do the processes of `escapees` (pidfds, owned from now on), and the child is not
  //! reaped before (its group id stays pinned until the kill).
  void add(pid_t pid, int pidfd, bool released,
           std::optional<std::chrono::steady_clock::time_point> kill_at = std::nullopt,
           std::vector<int> escapees = {}) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({pid, pidfd, released, kill_at, std::move(escapees)});
      start_locked();
    }
    wake();
  }

  //! Starts the thread now and wakes it on every SIGCHLD.
  void watch_child_signals() {
    {
      std::lock_guard lock(mutex_);
      start_locked();
    }
    struct sigaction action {};
    action.sa_handler = on_child_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls: the daemon's other threads may take the signal too.
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);
    wake();  // a child may have left something behind before the handler was there
  }

 private:
  struct Pending {
    pid_t pid;
    int pidfd;
    bool released;
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    std::vector<int> escapees;
  };

  void start_locked() {
    if (wake_fd_ >= 0) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_reaper_wake.store(wake_fd_, std::memory_order_relaxed);
    std::thread([this] { run(); }).detach();
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    std::vector<Pending> pending;
    std::vector<pollfd> watched;
    for (;;) {
      int wake_fd;
      {
        std::lock_guard lock(mutex_);
        for (auto& p : incoming_) pending.push_back(std::move(p));
        incoming_.clear();
        wake_fd = wake_fd_;
      }
      const auto now = Clock::now();
      int timeout_ms = -1;
      watched.assign(1, pollfd{wake_fd, POLLIN, 0});
      for (auto& p : pending) {
        if (p.kill_at && *p.kill_at <= now) {
          // Not reaped yet, so the group id cannot have been reused. What left the group
          // since the first signal is looked for again.
          ChildGroups::instance().signal_owner(p.pid, SIGKILL);
          for (int escapee : p.escapees) {
            signal_pidfd(escapee, SIGKILL);
            ::close(escapee);
          }
          p.escapees.clear();
          p.kill_at.reset();
        }
        if (p.kill_at) {
          // Its exit is not watched before the kill: a leader that has exited would
          // wake the poll again and again.
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*p.kill_at - now).count();
          timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
        } else {
          watched.push_back(pollfd{p.pidfd, POLLIN, 0});
        }
      }
      if (::poll(watched.data(), watched.size(), timeout_ms) < 0) continue;  // EINTR
      if (watched[0].revents != 0) {
        std::uint64_t count;
        (void)!::read(wake_fd, &count, sizeof count);
        ChildGroups::instance().reap_adopted();
      }
      std::erase_if(pending, [](const Pending& p) {
        if (p.kill_at) return false;  // the kill is still due
        if (!ChildGroups::instance().try_reap(p.pid, p.released)) return false;  // still running
        ::close(p.pidfd);
        return true;
      });
    }
  }

  std::mutex mutex_;
  std::vector<Pending> incoming_;
  int wake_fd_ = -1;
};

std::optional<ExitStatus> status_from_siginfo(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status);
}

//! A file descriptor closed on scope exit unless released.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

//! Moves a descriptor above the standard three, so that installing the child's standard
//! streams can never overwrite another pipe end (a daemon started with a closed stdin
//! gets 0 from pipe2).
error_code lift_above_stdio(OwnedFd& fd) {
  if (fd.fd > 2) return {};
  const int lifted = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return error_code(errno, boost::system::system_category());
  ::close(fd.fd);
  fd.fd = lifted;
  return {};
}

error_code make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error_code(errno, boost::system::system_category());
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  if (auto ec = lift_above_stdio(read_end)) return ec;
  return lift_above_stdio(write_end);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string_view search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) {
      search = std::string_view(entry).substr(5);
      break;
    }
  }
  while (true) {
    const auto colon = search.find(':');
    std::string dir(search.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

error_code from_errno(int err) { return error_code(err, boost::system::system_category()); }

}  // namespace

void refuse_new_children() { ChildGroups::instance().refuse_new(); }

bool adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  ChildGroups::instance().adopt();
  Reaper::instance().watch_child_signals();
  return true;
}

void signal_child_groups(int signal) { ChildGroups::instance().signal_all(signal); }

// ---------------------------------------------------------------------------------------
// Pipes

struct PipeReader::Impl {
  explicit Impl(const asio::any_io_executor& ex, int fd) : stream(ex, fd) {}
  asio::posix::stream_descriptor stream;
  std::string buffer;  // bytes read ahead by read_line / read_exact
  bool eof = false;

  // Reads one chunk into `buffer`; false at end of stream.
  asio::awaitable<bool> fill(std::size_t max_bytes) {
    if (eof) co_return false;
    const std::size_t old = buffer.size();
    buffer.resize(old + max_bytes);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + old, max_bytes),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.resize(old + n);
    if (ec == asio::error::eof) {
      eof = true;
      co_return n > 0;
    }
    if (ec) throw boost::system::system_error(ec);
    co_return true;
  }
};

PipeReader::PipeReader() = default;
PipeReader::~PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;

bool PipeReader::is_open() const { return impl_ && impl_->stream.is_open(); }

void PipeReader::close() {
  if (impl_) {
    error_code ignored;
    impl_->stream.close(ignored);
  }
}

asio::awaitable<std::size_t> PipeReader::read_some(std::string& out, std::size_t max_bytes) {
  if (!impl_ || max_bytes == 0) co_return 0;
  if (impl_->buffer.empty() && !co_await impl_->fill(max_bytes)) co_return 0;
  const std::size_t n = std::min(max_bytes, impl_->buffer.size());
  out.append(impl_->buffer, 0, n);
  impl_->buffer.erase(0, n);
  co_return n;
}

asio::awaitable<std::optional<std::string>> PipeReader::read_line(std::size_t max_bytes) {
  if (!impl_) co_return std::nullopt;
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = impl_->buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline > max_bytes) throw boost::system::system_error(asio::error::message_size);
      std::string line = impl_->buffer.substr(0, newline);
      impl_->buffer.erase(0, newline + 1);
      co_return line;
    }
    scanned = impl_->buffer.size();
    if (scanned > max_bytes) throw boost::system::system_error(asio::error::message_size);
    if (!co_await impl_->fill(65536)) {
      if (impl_->buffer.empty()) co_return std::nullopt;
      co_return std::exchange(impl_->buffer, std::string());
    }
  }
}

asio::awaitable<std::optional<std::string>> PipeReader::read_exact(std::size_t n) {
  if (!impl_) co_return std::nullopt;
  while (impl_->buffer.size() < n) {
    if (!co_await impl_->fill(std::max<std::size_t>(65536, n - impl_->buffer.size()))) {
      co_return std::nullopt;
    }
  }
  std::string bytes = impl_->buffer.substr(0, n);
  impl_->buffer.erase(0, n);
  co_return bytes;
}

struct PipeWriter::Impl {
  explicit Impl(const asio::any_io_executor& ex, int fd) : stream(ex, fd) {}
  asio::posix::stream_descriptor stream;
};

PipeWriter::PipeWriter() = default;
PipeWriter::~PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;

bool PipeWriter::is_open() const { return impl_ && impl_->stream.is_open(); }

void PipeWriter::close() {
  if (impl_) {
    error_code ignored;
    impl_->stream.close(ignored);
  }
}

asio::awaitable<error_code> PipeWriter::write_all(std::string_view data) {
  if (!is_open()) co_return asio::error::bad_descriptor;
  auto [ec, n] = co_await asio::async_write(impl_->stream, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

boost::system::result<std::size_t> PipeWriter::try_write(std::string_view data) {
  if (!is_open()) return error_code(asio::error::bad_descriptor);
  error_code ec;
  if (!impl_->stream.non_blocking()) {
    impl_->stream.non_blocking(true, ec);
    if (ec) return ec;
  }
  const std::size_t n = impl_->stream.write_some(asio::buffer(data.data(), data.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
  if (ec) return ec;
  return n;
}

// ---------------------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::Impl {
  Impl(const asio::any_io_executor& ex, pid_t p, int pidfd) : pid(p), exit_watch(ex, pidfd) {}
  pid_t pid;
  // The pidfd: readable once the child has exited.
  asio::posix::stream_descriptor exit_watch;
  std::optional<ExitStatus> status;
  bool reaped = false;
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    impl_ = std::move(other.impl_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

int ChildProcess::pid() const { return impl_ ? impl_->pid : -1; }

boost::system::result<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                        const SpawnOptions& options) {
  std::call_once(g_signals_once, init_process_signals);

  std::vector<std::string> env =
      options.env ? scrub_environment(*options.env) : child_environment();
  const auto program = resolve_program(options.program, env);
  if (!program) return from_errno(ENOENT);

  FileActions actions;
  OwnedFd parent_ends[3];
  OwnedFd child_ends[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::pipe) {
      // stdin: the child reads, the daemon writes; stdout and stderr the other way.
      auto ec = target == 0 ? make_pipe(child_ends[0], parent_ends[0])
                            : make_pipe(parent_ends[target], child_ends[target]);
      if (ec) return ec;
      if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].fd, target))
        return from_errno(rc);
    } else if (target == 2 && modes[target] == Stdio::same_as_stdout) {
      // File actions run in order: descriptor 1 is already the child's standard output.
      if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2)) return from_errno(rc);
    } else {
      const int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0))
        return from_errno(rc);
    }
  }
  if (options.working_dir_fd >= 0) {
    if (int rc = ::posix_spawn_file_actions_addfchdir_np(actions.get(), options.working_dir_fd))
      return from_errno(rc);
  } else if (!options.working_dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir.c_str()))
      return from_errno(rc);
  }
  // Nothing of the daemon's beyond the three standard streams reaches the child, even a
  // descriptor another thread opened without O_CLOEXEC.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) return from_errno(rc);

  SpawnAttributes attributes;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t all_default;
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  int rc = ::posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all_default);
  if (rc != 0) return from_errno(rc);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The pipes identify what the child leaves behind: a process that holds one of them
  // is the child's, whatever group or session it moved to.
  std::vector<ino_t> pipes;
  for (const auto& end : parent_ends) {
    struct stat st {};
    if (end.fd >= 0 && ::fstat(end.fd, &st) == 0) pipes.push_back(st.st_ino);
  }
  auto& groups = ChildGroups::instance();
  const pid_t pid = groups.start_listed(
      [&]() -> pid_t {
        pid_t started = -1;
        const int failed =
            ::posix_spawn(&started, program->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        return failed != 0 ? -failed : started;
      },
      std::move(pipes));
  // A failure, or the daemon is shutting down (the group would escape it).
  if (pid < 0) return from_errno(-pid);
  for (auto& fd : child_ends) {
    if (fd.fd >= 0) ::close(fd.release());
  }

  // Through syscall(2): glibc 2.36 declares pidfd_open without C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // The exit cannot be watched: the child goes at once.
    const int err = errno;
    groups.kill_and_reap(pid);
    return from_errno(err);
  }

  ChildProcess child;
  child.impl_ = std::make_unique<Impl>(executor, pid, pidfd);
  if (parent_ends[0].fd >= 0)
    child.stdin_.impl_ = std::make_unique<PipeWriter::Impl>(executor, parent_ends[0].release());
  if (parent_ends[1].fd >= 0)
    child.stdout_.impl_ = std::make_unique<PipeReader::Impl>(executor, parent_ends[1].release());
  if (parent_ends[2].fd >= 0)
    child.stderr_.impl_ = std::make_unique<PipeReader::Impl>(executor, parent_ends[2].release());
  return child;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!impl_) return std::nullopt;
  if (impl_->status || impl_->reaped) return impl_->status;
  siginfo_t info{};
  // WNOWAIT: observe without reaping, so the group id stays ours until `terminate`.
  if (::waitid(P_PID, impl_->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  impl_->status = status_from_siginfo(info);
  return impl_->status;
}

asio::awaitable<ExitStatus> ChildProcess::wait() {
  if (!impl_) throw boost::system::system_error(asio::error::bad_descriptor);
  for (;;) {
    // Checked before every wait: the pidfd's readiness is edge-triggered in the reactor,
    // and an exit that happened before the wait began raises no new edge.
    if (auto status = try_wait()) co_return *status;
    if (impl_->reaped) throw boost::system::system_error(asio::error::bad_descriptor);
    auto [ec] = co_await impl_->exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

void ChildProcess::kill_group(int signal) noexcept {
  // The leader is not reaped before `terminate`, so the group id cannot have been reused.
  if (impl_ && !impl_->reaped) ::kill(-impl_->pid, signal);
}

void ChildProcess::terminate() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!impl_ || impl_->reaped) return;
  ChildGroups::instance().signal_owner(impl_->pid, SIGKILL);
  impl_->reaped = true;
  // Give the child a moment to die so it is reaped here; one that does not (stuck in the
  // kernel) is handed to the reaper thread rather than blocking this thread. SIGKILL
  // normally takes effect within microseconds.
  pollfd exited{impl_->exit_watch.native_handle(), POLLIN, 0};
  while (::poll(&exited, 1, 200) < 0 && errno == EINTR) {
  }
  const std::optional<int> status = ChildGroups::instance().try_reap(impl_->pid, false);
  if (status && !impl_->status) {
    impl_->status = WIFEXITED(*status) ? ExitStatus::exited(WEXITSTATUS(*status))
                                       : ExitStatus::signaled(WTERMSIG(*status));
  }
  if (!status) {
    Reaper::instance().add(impl_->pid, impl_->exit_watch.release(), false);
  } else {
    error_code ignored;
    impl_->exit_watch.close(ignored);
  }
}

void ChildProcess::terminate_within(std::chrono::milliseconds grace) noexcept {
  if (grace <= std::chrono::milliseconds::zero()) return terminate();
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!impl_ || impl_->reaped) return;
  std::vector<int> escapees;
  ChildGroups::instance().signal_owner(impl_->pid, SIGTERM, &escapees);
  impl_->reaped = true;
  Reaper::instance().add(impl_->pid, impl_->exit_watch.release(), false, std::chrono::steady_clock::now() + grace,
                         std::move(escapees));
}

void ChildProcess::release() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!impl_ || impl_->reaped) return;
  impl_->reaped = true;
  if (!ChildGroups::instance().try_reap(impl_->pid, true)) {
    Reaper::instance().add(impl_->pid, impl_->exit_watch.release(), true);
  } else {
    error_code ignored;
    impl_->exit_watch.close(ignored);
  }
}

// ---------------------------------------------------------------------------------------
// Run to completion

namespace {

asio::awaitable<void> drain(PipeReader& reader, std::string& kept, bool& truncated,
                            std::size_t cap, error_code& error) {
  if (!reader.is_open()) co_return;
  std::string chunk;
  for (;;) {
    chunk.clear();
    std::size_t n = 0;
    try {
      n = co_await reader.read_some(chunk);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      error = e.code();
      co_return;
    }
    if (n == 0) co_return;
    const std::size_t room = cap - std::min(cap, kept.size());
    if (chunk.size() > room) truncated = true;
    kept.append(chunk, 0, std::min(room, chunk.size()));
  }
}

asio::awaitable<void> feed(PipeWriter& writer, const std::string& input) {
  if (!writer.is_open()) co_return;
  // A child that exits or closes its input without reading all of it is not an error.
  (void)co_await writer.write_all(input);
  writer.close();
}

asio::awaitable<void> await_exit(ChildProcess& child, std::optional<ExitStatus>& status) {
  status = co_await child.wait();
}

}  // namespace

asio::awaitable<ProcessOutput> run_process(SpawnOptions options, std::string input,
                                           RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  ProcessOutput out;
  auto executor = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(executor, options);
  if (!spawned) {
    out.error = spawned.error();
    co_return out;
  }
  ChildProcess child = std::move(*spawned);

  std::optional<ExitStatus> status;
  asio::steady_timer deadline(executor, limits.time_limit);
  auto result = co_await (
      (feed(child.stdin_pipe(), input) &&
       drain(child.stdout_pipe(), out.stdout_text, out.stdout_truncated, limits.output_cap,
             out.error) &&
       drain(child.stderr_pipe(), out.stderr_text, out.stderr_truncated, limits.output_cap,
             out.error) &&
       await_exit(child, status)) ||
      deadline.async_wait(asio::use_awaitable));
  if (result.index() == 1) {
    out.timed_out = true;
  } else {
    out.status = status;
  }
  child.terminate();
  co_return out;
}

}  // namespace morvaine::platform
