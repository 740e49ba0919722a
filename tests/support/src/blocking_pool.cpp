/*
 * Two-thread blocking pool shared by every test in the process, built on first use.
 */
#include "morvaine/testing/blocking_pool.hpp"

namespace morvaine::testing {

platform::BlockingPool& blocking_pool() {
  static platform::BlockingPool pool(2);
  return pool;
}

}  // namespace morvaine::testing
