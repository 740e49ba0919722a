#pragma once
//! Polling for what another thread or a child process brings about, and the state of
//! processes. The bounds are generous for a loaded machine: they are only reached
//! when the code under test is broken, and tests never assert on the time taken.

#include <chrono>
#include <functional>

namespace morvaine::testing {

//! Polls `condition` every few milliseconds until it holds or `limit` has passed; the
//! last look comes after the limit. True when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

//! False once the process is gone or only a zombie.
bool is_running(int pid);

//! No child of the test process is left, not even a zombie (waits up to the default
//! bound of `eventually`).
bool no_children_left();

}  // namespace morvaine::testing
