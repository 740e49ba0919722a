#pragma once
//! The pipe ends a child is started with, and what a `PipeReader` or `PipeWriter` holds
//! (pipes.cpp).

#include <unistd.h>

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/process.hpp"

namespace morvaine::platform {

namespace detail {

//! A pipe with both ends above the standard three descriptors, close-on-exec.
boost::system::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end);

}  // namespace detail

struct PipeReader::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex, int fd) : stream(ex, fd) {}
  boost::asio::posix::stream_descriptor stream;
  std::string buffer;  // bytes read ahead by read_line / read_exact
  bool eof = false;

  // Reads one chunk into `buffer`; false at end of stream.
  boost::asio::awaitable<bool> fill(std::size_t max_bytes) {
    if (eof) co_return false;
    const std::size_t old = buffer.size();
    buffer.resize(old + max_bytes);
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer.data() + old, max_bytes),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.resize(old + n);
    if (ec == boost::asio::error::eof) {
      eof = true;
      co_return n > 0;
    }
    if (ec) throw boost::system::system_error(ec);
    co_return true;
  }
};

struct PipeWriter::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex, int fd) : stream(ex, fd) {}
  boost::asio::posix::stream_descriptor stream;
};

}  // namespace morvaine::platform
