#pragma once
// Starts the real daemon binary as a child process with a chosen environment, reads
// its standard output and error, and waits for lines in them. Every wait has a generous
// time-out and returns as soon as its condition holds, so the tests neither sleep nor
// hang on a slow machine.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::testing {

//! A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

//! Whether something can listen on `port` of 127.0.0.1 right now.
bool port_is_free(std::uint16_t port);

//! Whether this machine has a usable IPv6 loopback.
bool has_ipv6_loopback();

class DaemonProcess {
 public:
  using Env = std::map<std::string, std::string>;
  static constexpr auto kPatience = std::chrono::seconds(90);

  //! Starts `binary` in `cwd` with exactly `env` (plus PATH and the sanitizers' options
  //! of the test's own environment).
  DaemonProcess(const std::string& binary, Env env, const std::filesystem::path& cwd);
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess();

  pid_t pid() const { return pid_; }
  //! The daemon's peak resident memory so far (VmHWM), in KiB; 0 when it cannot be read.
  std::uint64_t peak_kib() const;
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  //! Waits until standard output holds `needle`; false when the process ended first or
  //! the patience ran out.
  bool wait_for_output(const std::string& needle);

  //! Waits for the process to end (reading its output meanwhile); its exit status, or
  //! nothing when it is still running after the patience ran out.
  std::optional<int> wait_exit();

  //! Reads whatever output is there right now, without waiting.
  void drain();

 private:
  //! Reads output until the deadline; false once both streams have ended or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool out_done_ = false;
  bool err_done_ = false;
  std::string out_;
  std::string err_;
  std::optional<int> exit_status_;
};

}  // namespace morvaine::testing
