/*
 * Keeps two paths exchanging places atomically on a background thread until destroyed, counting
 * each successful exchange.
 */
#include "morvaine/testing/folder_swapper.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

namespace morvaine::testing {

FolderSwapper::FolderSwapper(std::filesystem::path a, std::filesystem::path b)
    : a_(std::move(a)), b_(std::move(b)), thread_([this] {
        while (!stop_) {
          // A failed exchange, such as when a path is missing, is retried without counting.
          if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        }
      }) {}

FolderSwapper::~FolderSwapper() {
  // stop_ must be set before join, or the loop never ends and join never returns.
  stop_ = true;
  thread_.join();
}

}  // namespace morvaine::testing
