#pragma once
//! A response body produced piece by piece, for answers too large to hold in memory.
//!
//! The server announces the response's `stream_length` as its content length, then asks
//! for pieces and writes each one before asking for the next, so at most a piece or two
//! is held at a time whatever the body's size. When the stream fails, ends before the
//! announced length, or the client goes away, the server closes the connection: the
//! client sees a short body, never a wrong one.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace morvaine::api_gateway {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  //! The next piece, valid until the next call; empty at the end. Failures are thrown.
  //! Called from the connection's executor, one call at a time.
  virtual boost::asio::awaitable<std::string_view> next() = 0;

  //! For a body read from a file: sends the next bytes, at most `max`, from the file
  //! straight to `socket` (a non-blocking stream socket, which nothing else touches
  //! meanwhile) without copying them through the daemon, and without waiting for the
  //! socket: the count sent, 0 when the socket takes nothing more right now. Nothing
  //! when this stream cannot send that way; the server then asks `next` for pieces.
  //! Use one way or the other for a whole body. Failures are thrown.
  virtual boost::asio::awaitable<std::optional<std::uint64_t>> send_direct(int /*socket*/, std::uint64_t /*max*/) {
    co_return std::nullopt;
  }
};

}  // namespace morvaine::api_gateway
