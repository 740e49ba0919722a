/*
 * Spawns the daemon with a fixed environment and pipes on its stdout and stderr, then collects
 * both through one poll-based reader, pump, which wait_for_output, wait_exit and drain call with
 * different deadlines. The buffers out_ and err_ grow only inside pump. out_done_ and err_done_
 * mark a stream at end of file, and that stream's fd is then left out of the poll. The destructor
 * kills and reaps the child only when wait_exit has not recorded a status.
 */
#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace morvaine::testing {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket is closed at
  // once, so another process may take the port before the daemon binds it.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind port 0");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A machine that cannot even make an IPv6 socket counts as having no loopback.
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

DaemonProcess::DaemonProcess(const std::string& binary, Env env, const std::filesystem::path& cwd) {
  // Inherited values only fill names the caller left out, so an explicit entry, such as a test's
  // own ASAN_OPTIONS, wins.
  for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(inherited); v != nullptr && !env.contains(inherited)) env[inherited] = v;
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of entries, so entries must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed before the check. A failed spawn then leaks none, and reads
  // reach end of file once the child's copies close.
  if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
  out_fd_ = out[0];
  err_fd_ = err[0];
}

DaemonProcess::~DaemonProcess() {
  // Without a recorded exit status, the child is killed and reaped here so that no zombie remains.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::close(out_fd_);
  ::close(err_fd_);
}

bool DaemonProcess::wait_for_output(const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (out_.find(needle) == std::string::npos) {
    // One last search after pump gives up catches a needle that arrived in the final chunk.
    if (!pump(deadline)) return out_.find(needle) != std::string::npos;
  }
  return true;
}

std::optional<int> DaemonProcess::wait_exit() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Reading until both pipes close keeps the child from blocking on a full pipe and keeps its last
  // output.
  while (pump(deadline)) {
  }
  if (!exit_status_) {
    int status = 0;
    // A signalled child reports 128 plus the signal number: SIGKILL (9) gives 137.
    if (::waitpid(pid_, &status, 0) == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_status_;
}

std::uint64_t DaemonProcess::peak_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmHWM:    5120 kB" yields 5120, because stoull skips the leading spaces and
    // stops at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A deadline of now makes poll's time-out 0, so only data already in the pipes is read.
void DaemonProcess::drain() { pump(std::chrono::steady_clock::now()); }

bool DaemonProcess::pump(std::chrono::steady_clock::time_point deadline) {
  if (out_done_ && err_done_) return false;
  // An fd of -1 makes poll ignore that entry, so a finished stream no longer reports end of file.
  pollfd fds[2] = {{out_done_ ? -1 : out_fd_, POLLIN, 0}, {err_done_ ? -1 : err_fd_, POLLIN, 0}};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already passed is clamped to 0 rather than passing a negative time-out, which would
  // make poll wait forever.
  const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
  if (ready <= 0) return false;
  char chunk[8192];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    const auto n = ::read(fds[i].fd, chunk, sizeof chunk);
    // A read of 0 (end of file) or an error marks that stream finished for good.
    if (n <= 0) {
      (i == 0 ? out_done_ : err_done_) = true;
    } else {
      (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace morvaine::testing
