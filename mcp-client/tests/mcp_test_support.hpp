#pragma once
// Shared pieces of the MCP client tests: running coroutines on a real multi-threaded
// runtime, scripted stdio servers, and recording handlers.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "morvaine/mcp/server_requests.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/oneshot.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/processes.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace morvaine::mcp::testing {

inline Json json(std::string_view text) {
  auto value = platform::parse_json(text);
  if (!value) throw std::runtime_error(value.error().to_string());
  return std::move(*value);
}

using morvaine::testing::run_on;

//! Starts `body` on `executor`; the future holds its result.
template <typename T>
std::future<T> start_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  boost::asio::co_spawn(executor, std::move(body), [done](std::exception_ptr error, T value) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value(std::move(value));
    }
  });
  return result;
}

//! The system's Python, called deliberately: a version manager's shim on PATH can take
//! seconds to start.
inline std::string python_program() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

//! The npm peer @modelcontextprotocol/server-everything (lexically: the test data
//! folder itself need not exist).
inline std::filesystem::path everything_server() {
  return (std::filesystem::path(MORVAINE_TEST_DATA_DIR) /
          "../../../tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
      .lexically_normal();
}

inline const std::filesystem::path kEverything = everything_server();

//! The MCP SDK's example streamable HTTP server (an npm peer), which also signs users in.
inline const std::filesystem::path kSdkServer =
    (std::filesystem::path(MORVAINE_TEST_DATA_DIR) /
     "../../../tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js")
        .lexically_normal();

//! The stdio MCP server whose answers a test scripts.
inline const std::filesystem::path kScriptedServer = std::filesystem::path(MORVAINE_TEST_DATA_DIR) / "scripted_mcp_server.py";

//! Node 20 from the system; the peers folder also holds a Node 22 for another peer.
inline std::string node_program() { return std::filesystem::exists("/usr/bin/node") ? "/usr/bin/node" : "node"; }

//! A loopback TCP port that was free a moment ago.
inline std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

//! True once no process of group `pgid` is left, within `limit`.
inline bool group_gone(int pgid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return morvaine::testing::eventually([pgid] { return !morvaine::testing::process_exists(-pgid); }, limit);
}

//! An elicitation handler that records each question and answers from a queue; with an
//! empty queue it waits until `answer` is called.
class ScriptedElicitation final : public ElicitationHandler {
 public:
  struct Asked {
    std::string server_name;
    std::string message;
    Json schema;
  };

  boost::asio::awaitable<ElicitationResult> elicit(std::string server_name, std::string message,
                                                   Json requested_schema) override {
    platform::OneShotReceiver<ElicitationResult> answer;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back({std::move(server_name), std::move(message), std::move(requested_schema)});
      if (!ready_.empty()) {
        ElicitationResult result = std::move(ready_.front());
        ready_.pop_front();
        co_return result;
      }
      auto [sender, receiver] = platform::make_oneshot<ElicitationResult>();
      waiting_.push_back(std::move(sender));
      answer = std::move(receiver);
      asked_signal_.notify_all();
    }
    auto result = co_await answer.wait();
    co_return result.value_or(ElicitationResult{});
  }

  void queue(ElicitationResult result) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(result));
  }
  //! Answers the oldest question that waits.
  void answer(ElicitationResult result) {
    std::lock_guard lock(mutex_);
    waiting_.front().send(std::move(result));
    waiting_.pop_front();
  }
  //! Blocks the test thread until a question waits for `answer`.
  bool wait_for_question(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return asked_signal_.wait_for(lock, limit, [&] { return !waiting_.empty(); });
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable asked_signal_;
  std::vector<Asked> asked_;
  std::deque<ElicitationResult> ready_;
  std::deque<platform::OneShotSender<ElicitationResult>> waiting_;
};

//! A sampling handler that records each request and answers with one outcome.
class ScriptedSampling final : public SamplingHandler {
 public:
  explicit ScriptedSampling(SamplingOutcome outcome) : outcome_(std::move(outcome)) {}

  boost::asio::awaitable<SamplingOutcome> create_message(std::string server_name, SamplingRequest request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back({std::move(server_name), std::move(request)});
    co_return outcome_;
  }
  std::vector<std::pair<std::string, SamplingRequest>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  SamplingOutcome outcome_;
  std::vector<std::pair<std::string, SamplingRequest>> requests_;
};

}  // namespace morvaine::mcp::testing
