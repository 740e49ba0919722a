#pragma once
//! A scripted loopback HTTP/1.1 server for tests, on plain Asio.
//!
//! It listens on 127.0.0.1 at a free port and runs on its own thread, so the code under
//! test can be driven from any executor. Each request is recorded and answered with a
//! `ScriptedReply`: a status, headers and a body written in chosen parts with chosen
//! pauses (or a hook run before a part), framed by Content-Length, chunked encoding or
//! the connection's close, and ended normally, by hanging until the client goes away,
//! or by resetting the connection.
//!
//!     ScriptedHttpServer server;
//!     server.enqueue(ScriptedReply::text(500, "boom"));
//!     auto response = run_sync(client.fetch({.url = server.url("/x")}));
//!
//! Also `run_sync`, which runs one coroutine to completion on a fresh io_context.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "morvaine/testing/run_sync.hpp"

namespace morvaine::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  //!< as on the request line ("/v1/chat", or absolute through a proxy)
  //! Names as sent; values without the white space before them (trailing blanks kept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  //! The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

//! One write of the body.
struct ReplyPart {
  std::string bytes;
  //! Waited before the write.
  std::chrono::milliseconds pause{0};
  //! Run on the server thread before the write (after the pause); may block to hold
  //! the write back until the test says so. Blocks the whole server while it runs.
  std::function<void()> before;
  //! The write waits until the server has received this many requests in all, while
  //! the server goes on serving other connections.
  std::size_t after_requests = 0;
};

struct ScriptedReply {
  enum class Framing { content_length, chunked, close };
  enum class Ending {
    finish,  //!< the body ends normally
    hang,    //!< nothing more is sent; the connection stays open until the client leaves
    reset,   //!< the connection is reset (RST) after the parts
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<ReplyPart> parts;
  Framing framing = Framing::content_length;
  Ending ending = Ending::finish;
  //! Nothing is sent at all, not even the status line; the connection stays open
  //! until the client leaves.
  bool silent = false;

  static ScriptedReply silence();
  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedReply json(int status, std::string body);
  //! An event stream sent with chunked encoding, one chunk per part.
  static ScriptedReply sse(std::vector<ReplyPart> parts, Ending ending = Ending::finish);
  static ScriptedReply redirect(int status, std::string location);
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer();

  std::uint16_t port() const;
  std::string url(std::string_view path = "") const;

  //! Answers every request from now on (replies queued with `enqueue` go first).
  void on_request(Handler handler);
  //! Answers the next request not yet answered; requests beyond the queue and without a
  //! handler get 404.
  void enqueue(ScriptedReply reply);

  std::vector<ReceivedRequest> requests() const;
  //! Connections the client closed or reset while the server was still reading them.
  std::size_t disconnects() const;
  //! Blocks until at least `n` disconnects were seen; false when `limit` passed first.
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  //! Blocks until at least `n` requests arrived; false when `limit` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvaine::testing
