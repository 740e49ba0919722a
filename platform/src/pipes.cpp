/*
 * Creates close-on-exec pipes for child processes and implements the daemon-side pipe ends on asio
 * stream descriptors. A PipeReader keeps read-ahead bytes in its Impl's buffer, and read_some,
 * read_line and read_exact all consume that buffer before reading more, so they can be mixed on
 * one stream without losing data. A PipeWriter either awaits a full write or tries one
 * non-blocking write. Either end without an Impl behaves as closed.
 */
#include "pipes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace morvaine::platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

namespace {

//! Moves a descriptor above the standard three, so that installing the child's standard
//! streams can never overwrite another pipe end (a daemon started with a closed stdin
//! gets 0 from pipe2).
error_code lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  // F_DUPFD_CLOEXEC takes the lowest free descriptor of at least 3 and sets close-on-exec on the
  // copy, which a plain dup would not.
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return error_code(errno, boost::system::system_category());
  fd = UniqueFd(lifted);
  return {};
}

}  // namespace

error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error_code(errno, boost::system::system_category());
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  if (auto ec = lift_above_stdio(read_end)) return ec;
  return lift_above_stdio(write_end);
}

}  // namespace detail

PipeReader::PipeReader() = default;
PipeReader::~PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;

bool PipeReader::is_open() const { return impl_ && impl_->stream.is_open(); }

void PipeReader::close() {
  if (impl_) {
    error_code ignored;
    impl_->stream.close(ignored);
  }
}

asio::awaitable<std::size_t> PipeReader::read_some(std::string& out, std::size_t max_bytes) {
  // A zero limit reads nothing; buffered bytes are served before the stream is touched, and 0
  // marks end of stream.
  if (!impl_ || max_bytes == 0) co_return 0;
  if (impl_->buffer.empty() && !co_await impl_->fill(max_bytes)) co_return 0;
  const std::size_t n = std::min(max_bytes, impl_->buffer.size());
  out.append(impl_->buffer, 0, n);
  impl_->buffer.erase(0, n);
  co_return n;
}

asio::awaitable<std::optional<std::string>> PipeReader::read_line(std::size_t max_bytes) {
  if (!impl_) co_return std::nullopt;
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = impl_->buffer.find('\n', scanned);
    if (newline != std::string::npos) {
      // A line may be exactly max_bytes long; with max_bytes 10 a newline at index 11 throws. The
      // newline is dropped, while a '\r' before it is kept.
      if (newline > max_bytes) throw boost::system::system_error(asio::error::message_size);
      std::string line = impl_->buffer.substr(0, newline);
      impl_->buffer.erase(0, newline + 1);
      co_return line;
    }
    // The next search starts where this one ended, so each byte is scanned once; a buffer past
    // max_bytes with no newline also throws.
    scanned = impl_->buffer.size();
    if (scanned > max_bytes) throw boost::system::system_error(asio::error::message_size);
    if (!co_await impl_->fill(65536)) {
      // At end of stream any bytes left without a newline are returned as a last line.
      if (impl_->buffer.empty()) co_return std::nullopt;
      co_return std::exchange(impl_->buffer, std::string());
    }
  }
}

asio::awaitable<std::optional<std::string>> PipeReader::read_exact(std::size_t n) {
  if (!impl_) co_return std::nullopt;
  while (impl_->buffer.size() < n) {
    // Reads at least 64 KiB at a time, so the buffer may keep bytes past n for the next call; at
    // end of stream the partial bytes stay buffered and nothing is returned.
    if (!co_await impl_->fill(std::max<std::size_t>(65536, n - impl_->buffer.size()))) {
      co_return std::nullopt;
    }
  }
  std::string bytes = impl_->buffer.substr(0, n);
  impl_->buffer.erase(0, n);
  co_return bytes;
}

PipeWriter::PipeWriter() = default;
PipeWriter::~PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;

bool PipeWriter::is_open() const { return impl_ && impl_->stream.is_open(); }

void PipeWriter::close() {
  if (impl_) {
    error_code ignored;
    impl_->stream.close(ignored);
  }
}

asio::awaitable<error_code> PipeWriter::write_all(std::string_view data) {
  if (!is_open()) co_return asio::error::bad_descriptor;
  auto [ec, n] = co_await asio::async_write(impl_->stream, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  // Cancellation is rethrown so a cancelled coroutine unwinds, while other errors such as a closed
  // reading end are returned for the caller to judge; the data must outlive the await.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

boost::system::result<std::size_t> PipeWriter::try_write(std::string_view data) {
  if (!is_open()) return error_code(asio::error::bad_descriptor);
  error_code ec;
  // The descriptor is switched to non-blocking on first use and stays so; a write that would block
  // returns 0 bytes instead of an error, and a short write returns the count taken.
  if (!impl_->stream.non_blocking()) {
    impl_->stream.non_blocking(true, ec);
    if (ec) return ec;
  }
  const std::size_t n = impl_->stream.write_some(asio::buffer(data.data(), data.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::size_t{0};
  if (ec) return ec;
  return n;
}

}  // namespace morvaine::platform
