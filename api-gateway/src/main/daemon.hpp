#pragma once
//! The daemon's start-up, from the environment to serving.

namespace morvaine::api_gateway {

//! Starts the daemon and serves until the process is killed. Returns only on a fatal
//! start-up error, after writing "<what>: <error>" to standard error; the result is the
//! process's exit status.
int run_daemon();

}  // namespace morvaine::api_gateway
