#pragma once
//! A process-like attacker for the tests of the workspace boundary: another thread swaps
//! two entries (a folder of the workspace and a link to outside) back and forth, as fast
//! as it can, while the code under test works through the folder's path.

#include <atomic>
#include <filesystem>
#include <thread>

namespace morvaine::testing {

class FolderSwapper {
 public:
  //! Starts swapping `a` and `b` atomically (both must exist).
  FolderSwapper(std::filesystem::path a, std::filesystem::path b);
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  //! Stops and joins the thread.
  ~FolderSwapper();

  //! How many swaps have been made so far.
  long swaps() const { return swaps_; }

 private:
  std::filesystem::path a_;
  std::filesystem::path b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;  // last: it uses the members above
};

}  // namespace morvaine::testing
