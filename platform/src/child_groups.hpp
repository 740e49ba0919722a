#pragma once
//! The registry of the process groups the daemon started, and the reaper thread, as a
//! `ChildProcess` uses them. Both live for the whole process (child_groups.cpp).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace morvaine::platform::detail {

//! Starts a child with `start` (returns its pid, or a negative errno) and lists its
//! group, with the inodes of its pipes. -ECANCELED once new children are refused
//! (shutdown): nothing is started then.
pid_t start_listed_child(const std::function<pid_t()>& start, std::vector<ino_t> pipes);
//! Reaps `pid` if it has exited: its wait status, or nothing while it runs. `released`:
//! the group may outlive its leader and stays known to shutdown.
std::optional<int> try_reap_child(pid_t pid, bool released);
//! For a child that never got going: SIGKILL to its group, then the (prompt) reap.
void kill_and_reap_child(pid_t pid);
//! Sends `signal` to the group of the live child `leader` and to what left the group
//! but can be traced to it; with `keep`, the pidfds of those outside the group are
//! added to it, so that a later signal reaches the same processes.
void signal_child_owner(pid_t leader, int signal, std::vector<int>* keep = nullptr);
//! Hands `pid` to the reaper thread, which owns `pidfd` from now on. With `kill_at`, the
//! group gets SIGKILL at that time, as do the processes of `escapees` (pidfds, owned
//! from now on), and the child is not reaped before.
void reap_in_background(pid_t pid, int pidfd, bool released,
                        std::optional<std::chrono::steady_clock::time_point> kill_at = std::nullopt,
                        std::vector<int> escapees = {});

}  // namespace morvaine::platform::detail
