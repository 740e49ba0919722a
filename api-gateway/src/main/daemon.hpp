#pragma once
//! The daemon's start-up, from the environment to serving.

namespace morvaine::api_gateway {

//! Starts the daemon and serves until SIGTERM or SIGINT asks it to stop; then shuts it
//! down in order (see main/shutdown.hpp) and returns 0. On a fatal error it writes
//! "<what>: <error>" to standard error and returns a failure status.
int run_daemon();

}  // namespace morvaine::api_gateway
