#pragma once
// WebSocket clients that follow a session's event stream from outside the daemon: one
// built on Beast, and Debian's python3-websockets (a client written by others) run as a
// child process. Both read every frame until the daemon ends the connection and report
// how it ended. Every wait has a generous time-out, so a stream that never ends fails
// the test instead of hanging it.
//
// Beast stays in ws_client.cpp: its WebSocket stream costs every file that would
// instantiate it several seconds of compile time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvaine::testing {

struct StreamEnd {
  std::vector<std::string> frames;  //!< text frames, in order
  int pings = 0;
  bool upgraded = false;
  bool close_frame = false;  //!< the daemon sent a close frame (it never should)
  bool ended = false;        //!< the connection ended before the patience ran out
  std::string how;           //!< the reader's last error
};

//! Collects frames from some client thread; waits for them from the test's thread.
class FrameSink {
 public:
  void add(std::string frame);
  void finish(StreamEnd end);
  //! Until at least `n` frames arrived or the stream ended; false when patience ran out.
  bool wait_frames(std::size_t n, std::chrono::seconds patience = std::chrono::seconds(90));
  //! Frame `i`, which must have arrived.
  std::string frame(std::size_t i);
  StreamEnd wait_end(std::chrono::seconds patience = std::chrono::seconds(90));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  StreamEnd result_;
};

//! A Beast client on its own thread.
class BeastStreamClient {
 public:
  BeastStreamClient(std::uint16_t port, std::string target);
  BeastStreamClient(const BeastStreamClient&) = delete;
  BeastStreamClient& operator=(const BeastStreamClient&) = delete;
  ~BeastStreamClient();
  bool wait_frames(std::size_t n);
  std::string frame(std::size_t i);
  StreamEnd wait_end();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

//! python3-websockets reading the stream (tests/integration/support/ws_stream.py), run
//! with Debian's interpreter. Each frame arrives as one line "FRAME <text>"; the last
//! line is "END <how>": "no-close-frame", "close-frame" or the failure.
class PythonStreamClient {
 public:
  PythonStreamClient(std::uint16_t port, const std::string& target);
  PythonStreamClient(const PythonStreamClient&) = delete;
  PythonStreamClient& operator=(const PythonStreamClient&) = delete;
  ~PythonStreamClient();
  bool wait_frames(std::size_t n) { return sink_.wait_frames(n); }
  std::string frame(std::size_t i) { return sink_.frame(i); }
  StreamEnd wait_end() { return sink_.wait_end(); }

 private:
  FrameSink sink_;
  std::thread thread_;
};

}  // namespace morvaine::testing
