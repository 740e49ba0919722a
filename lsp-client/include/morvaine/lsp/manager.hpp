#pragma once
//! The daemon's table of running language servers, one per language id and workspace
//! root.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvaine/lsp/client.hpp"
#include "morvaine/platform/oneshot.hpp"
#include "morvaine/platform/task.hpp"

namespace morvaine::lsp {

class LspManager {
 public:
  explicit LspManager(LspLimits limits = {});
  LspManager(const LspManager&) = delete;
  LspManager& operator=(const LspManager&) = delete;
  //! Releases every server (which kills them) and stops starts still running.
  ~LspManager();

  //! The running server for (language id, root), started on first use. The key is
  //! "{language id}:{root}", the id exactly as given.
  //!
  //! Each key is started once at a time: callers that arrive while a start is under
  //! way wait for that same start and share its client or its failure. A failure is
  //! not kept: the next call tries again. A server found dead (its output ended, or it
  //! wrote something unreadable) is dropped and replaced by a new start.
  //!
  //! The start runs as a task of the manager on the executor of the caller that began
  //! it, so a caller that gives up (cancellation) stops neither the start nor the
  //! other callers waiting for it.
  boost::asio::awaitable<LspResult<std::shared_ptr<LspClient>>> get_or_start(std::string language_id,
                                                                             std::filesystem::path root);

  const LspLimits& limits() const { return state_->limits; }

  //! Test hooks: the table, which no caller reads but tests look at.
  class TestHooks {
   public:
    explicit TestHooks(const LspManager& manager) : manager_(manager) {}
    //! The clients in the table right now.
    std::vector<std::shared_ptr<LspClient>> clients() const;

   private:
    const LspManager& manager_;
  };
  TestHooks test_hooks() const { return TestHooks(*this); }

  //! Stops every server and waits for the starts still running and for every client's
  //! reader and writer to end. The table is empty afterwards.
  boost::asio::awaitable<void> shutdown();

 private:
  using Outcome = LspResult<std::shared_ptr<LspClient>>;

  struct Slot {
    std::shared_ptr<LspClient> client;  //!< empty while the start runs
    std::vector<platform::OneShotSender<Outcome>> waiters;
  };

  struct State {
    explicit State(LspLimits l) : limits(l) {}
    const LspLimits limits;
    mutable std::mutex mutex;
    std::map<std::string, Slot> slots;
  };

  static boost::asio::awaitable<void> run_start(std::shared_ptr<State> state, std::string key,
                                                std::string language_id, std::filesystem::path root);

  std::shared_ptr<State> state_;
  platform::TaskGroup starts_;  // last: its tasks may use every member above
};

}  // namespace morvaine::lsp
