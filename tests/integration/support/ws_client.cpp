/*
 * Implements the WebSocket stream readers and the FrameSink they report to. Each client reads on a
 * background thread: an Asio io_context running a Beast coroutine, or a thread reading a python3
 * child's output. That thread calls FrameSink::add for each text frame and finish at the end,
 * while the test thread blocks in wait_frames or wait_end on the same mutex and condition
 * variable. BeastStreamClient keeps Beast behind Impl so only this file instantiates it.
 */
#include "support/ws_client.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace morvaine::testing {

void FrameSink::add(std::string frame) {
  std::lock_guard lock(mutex_);
  result_.frames.push_back(std::move(frame));
  changed_.notify_all();
}

void FrameSink::finish(StreamEnd end) {
  std::lock_guard lock(mutex_);
  // The readers pass a StreamEnd without frames, so the frames gathered so far are moved into it
  // before it replaces result_.
  end.frames = std::move(result_.frames);
  result_ = std::move(end);
  result_.ended = true;
  changed_.notify_all();
}

bool FrameSink::wait_frames(std::size_t n, std::chrono::seconds patience) {
  std::unique_lock lock(mutex_);
  // Returns true only when n frames are present; a stream that ended with fewer gives false.
  return changed_.wait_for(lock, patience, [&] { return result_.frames.size() >= n || result_.ended; }) &&
         result_.frames.size() >= n;
}

std::string FrameSink::frame(std::size_t i) {
  std::lock_guard lock(mutex_);
  // at throws std::out_of_range if frame i has not arrived.
  return result_.frames.at(i);
}

StreamEnd FrameSink::wait_end(std::chrono::seconds patience) {
  std::unique_lock lock(mutex_);
  // The wait result is ignored; after a time-out the copy returned has ended still false.
  changed_.wait_for(lock, patience, [&] { return result_.ended; });
  return result_;
}

class BeastStreamClient::Impl {
 public:
  Impl(std::uint16_t port, std::string target) {
    // The coroutine is queued before the thread starts, so io_.run has work. run returns, and the
    // thread finishes, once the coroutine completes.
    boost::asio::co_spawn(io_, run(port, std::move(target)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // stop abandons a pending read, so join does not wait for the daemon to close the stream.
    io_.stop();
    thread_.join();
  }

  FrameSink sink_;

 private:
  boost::asio::awaitable<void> run(std::uint16_t port, std::string target) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    StreamEnd end;
    websocket::stream<beast::tcp_stream> ws(io_);
    auto [connect_ec] = co_await beast::get_lowest_layer(ws).async_connect(
        {boost::asio::ip::make_address("127.0.0.1"), port}, tuple);
    if (connect_ec) {
      end.how = connect_ec.message();
      sink_.finish(std::move(end));
      co_return;
    }
    // No idle time-out and no client pings, so a quiet stream is never cut by the client; only the
    // handshake is bounded, at 30 seconds.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    int pings = 0;
    // Counts pings from the server; pings lives in the coroutine frame, which outlives every read.
    ws.control_callback([&pings](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    websocket::response_type response;
    auto [handshake_ec] =
        co_await ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target, tuple);
    if (handshake_ec) {
      end.how = handshake_ec.message();
      sink_.finish(std::move(end));
      co_return;
    }
    end.upgraded = true;
    for (;;) {
      // A fresh buffer each pass keeps each frame's bytes separate.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, tuple);
      if (ec) {
        // websocket::error::closed means a close frame arrived; other errors, such as a bare end
        // of stream, leave close_frame false.
        end.close_frame = ec == websocket::error::closed;
        end.how = ec.message();
        break;
      }
      sink_.add(beast::buffers_to_string(buffer.data()));
    }
    end.pings = pings;
    sink_.finish(std::move(end));
  }

  boost::asio::io_context io_;
  std::thread thread_;
};

BeastStreamClient::BeastStreamClient(std::uint16_t port, std::string target)
    : impl_(std::make_unique<Impl>(port, std::move(target))) {}
BeastStreamClient::~BeastStreamClient() = default;
bool BeastStreamClient::wait_frames(std::size_t n) { return impl_->sink_.wait_frames(n); }
std::string BeastStreamClient::frame(std::size_t i) { return impl_->sink_.frame(i); }
StreamEnd BeastStreamClient::wait_end() { return impl_->sink_.wait_end(); }

PythonStreamClient::PythonStreamClient(std::uint16_t port, const std::string& target) {
  // Both the script path and the URL are single-quoted for the shell. 2>&1 routes the
  // interpreter's error output into the pipe, where its lines end up in how.
  const std::string command = "/usr/bin/python3 '" MORVAINE_INTEGRATION_DIR "/support/ws_stream.py' 'ws://127.0.0.1:" +
                              std::to_string(port) + target + "' 2>&1";
  thread_ = std::thread([this, command] {
    StreamEnd end;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      end.how = "popen failed";
      sink_.finish(std::move(end));
      return;
    }
    std::string line;
    char chunk[65536];
    // fgets returns at most 65535 bytes, so longer lines arrive in pieces and are joined in line
    // until the newline.
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
      line += chunk;
      if (line.empty() || line.back() != '\n') continue;
      line.pop_back();
      // rfind at position 0 is a prefix test.
      if (line.rfind("FRAME ", 0) == 0) {
        // upgraded is inferred from the first frame, so a stream that upgraded but sent no frames
        // reports false.
        end.upgraded = true;
        sink_.add(line.substr(6));
      } else if (line.rfind("END ", 0) == 0) {
        end.how = line.substr(4);
        // "no-close-frame" does not start with "close-frame", so it leaves the flag false.
        end.close_frame = end.how.rfind("close-frame", 0) == 0;
      } else {
        end.how += line + "\n";
      }
      line.clear();
    }
    ::pclose(pipe);
    sink_.finish(std::move(end));
  });
}

// Blocks until the child has exited and the reader thread has finished.
PythonStreamClient::~PythonStreamClient() { thread_.join(); }

}  // namespace morvaine::testing
