#include "child_groups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "morvaine/platform/process.hpp"

namespace morvaine::platform {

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

}  // namespace

namespace detail {

pid_t start_listed_child(const std::function<pid_t()>& start, std::vector<ino_t> pipes) {
  return ChildGroups::instance().start_listed(start, std::move(pipes));
}

std::optional<int> try_reap_child(pid_t pid, bool released) { return ChildGroups::instance().try_reap(pid, released); }

void kill_and_reap_child(pid_t pid) { ChildGroups::instance().kill_and_reap(pid); }

void signal_child_owner(pid_t leader, int signal, std::vector<int>* keep) {
  ChildGroups::instance().signal_owner(leader, signal, keep);
}

void reap_in_background(pid_t pid, int pidfd, bool released,
                        std::optional<std::chrono::steady_clock::time_point> kill_at, std::vector<int> escapees) {
  Reaper::instance().add(pid, pidfd, released, kill_at, std::move(escapees));
}

}  // namespace detail

void refuse_new_children() { ChildGroups::instance().refuse_new(); }

bool adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  ChildGroups::instance().adopt();
  Reaper::instance().watch_child_signals();
  return true;
}

void signal_child_groups(int signal) { ChildGroups::instance().signal_all(signal); }

}  // namespace morvaine::platform
