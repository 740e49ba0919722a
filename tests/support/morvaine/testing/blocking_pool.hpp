#pragma once
//! The pool of blocking work shared by the whole test program, as the daemon shares its
//! runtime's. A forked child must make its own: the pool's threads do not exist there.

#include "morvaine/platform/runtime.hpp"

namespace morvaine::testing {

platform::BlockingPool& blocking_pool();

}  // namespace morvaine::testing
