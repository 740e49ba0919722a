// GET /v1/workspace/raw: a workspace file as it lies on disk, streamed in pieces.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "http/body_stream.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/process.hpp"
#include "morvaine/platform/text.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

//! One piece read with `pread`: the bytes read (fewer at the end of the file), or the
//! system's error.
struct PieceRead {
  std::size_t bytes = 0;
  int error = 0;
};

PieceRead read_piece(int fd, char* into, std::uint64_t offset, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, into + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {got, errno};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {got, 0};
}

//! What one direct send did: the bytes sent, or the system's error.
struct DirectSend {
  std::uint64_t bytes = 0;
  int error = 0;
  bool file_ended = false;  //!< the file ended before `want` bytes
};

//! Sends up to `want` bytes of the file from `offset` to the socket with `sendfile`,
//! until the socket is full: blocking only on the disk.
DirectSend send_file_piece(int socket, int fd, std::uint64_t offset, std::uint64_t want) {
  DirectSend out;
  while (out.bytes < want) {
    auto at = static_cast<off_t>(offset + out.bytes);
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(want - out.bytes, 1U << 30));
    const ssize_t n = ::sendfile(socket, fd, &at, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) out.error = errno;
      break;
    }
    if (n == 0) {
      out.file_ended = true;
      break;
    }
    out.bytes += static_cast<std::uint64_t>(n);
  }
  return out;
}

//! A file's first `size` bytes, read on the blocking pool: the server sends them
//! straight from the file to the socket (`sendfile`, no copy through the daemon), or
//! takes them in pieces of `piece` bytes. The file may change meanwhile: one that
//! shrank ends the body early and the server closes the connection.
class FileBodyStream final : public BodyStream {
 public:
  FileBodyStream(platform::BlockingPool& pool, platform::UniqueFd fd, std::uint64_t size, std::size_t piece)
      : pool_(pool), fd_(std::move(fd)), size_(size), piece_(piece) {}

  asio::awaitable<std::optional<std::uint64_t>> send_direct(int socket, std::uint64_t max) override {
    // A client gone mid-file must fail the send, not kill the daemon.
    platform::init_process_signals();
    const std::uint64_t want = std::min({max, size_ - offset_, kDirectBudget});
    auto job = [socket, fd = fd_.get(), offset = offset_, want] { return send_file_piece(socket, fd, offset, want); };
    const DirectSend sent = co_await platform::run_blocking(pool_, [&job] { return job(); });
    offset_ += sent.bytes;
    if (sent.error != 0) throw std::system_error(sent.error, std::generic_category(), "sendfile");
    if (sent.bytes == 0 && sent.file_ended) throw std::runtime_error("the file ended early");
    co_return sent.bytes;
  }

  asio::awaitable<std::string_view> next() override {
    if (offset_ >= size_) co_return std::string_view();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, size_ - offset_));
    if (buffer_.size() < want) buffer_.resize(want);
    // The call waits for the job whatever happens, so the buffer outlives it.
    auto job = [fd = fd_.get(), into = buffer_.data(), offset = offset_, want] { return read_piece(fd, into, offset, want); };
    const PieceRead got = co_await platform::run_blocking(pool_, [&job] { return job(); });
    if (got.error != 0) throw std::system_error(got.error, std::generic_category(), "file read failed");
    offset_ += got.bytes;
    co_return std::string_view(buffer_.data(), got.bytes);
  }

 private:
  //! Sent per job at most, so that one reply does not hold a pool thread for long.
  static constexpr std::uint64_t kDirectBudget = 16 * 1024 * 1024;

  platform::BlockingPool& pool_;
  platform::UniqueFd fd_;
  std::uint64_t size_;
  std::size_t piece_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
};

//! An open file for the reply, or why there is none.
struct OpenedFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
  std::optional<HttpResponse> refusal;
};

//! Opens the located file below its root without waiting on it; a folder is refused.
OpenedFile open_for_reading(const Located& located) {
  OpenedFile out;
  auto opened = located.roots.open(located.at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    out.refusal = open_failure(opened.error(), 404);
    return out;
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    out.refusal = HttpResponse::text(404, platform::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : errno));
    return out;
  }
  out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.fd = std::move(*opened);
  return out;
}

}  // namespace

std::string_view raw_content_type(std::string_view path) {
  // The last component, skipping trailing separators and "." components.
  std::string_view name;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name != ".") break;
    path.remove_suffix(name.size());
  }
  if (name.empty() || name == "..") return "application/octet-stream";
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = platform::to_lower_ascii(name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},        {"gif", "image/gif"},          {"bmp", "image/bmp"},
      {"webp", "image/webp"},      {"avif", "image/avif"},        {"apng", "image/apng"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},        {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},     {"tif", "image/tiff"},         {"tiff", "image/tiff"},
      {"wav", "audio/wav"},        {"aac", "audio/aac"},          {"flac", "audio/flac"},
      {"mp3", "audio/mpeg"},       {"ogg", "audio/ogg"},          {"oga", "audio/ogg"},
      {"m4a", "audio/mp4"},        {"mp4", "video/mp4"},          {"m4v", "video/mp4"},
      {"webm", "video/webm"},      {"mov", "video/quicktime"},    {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},  {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},       {"pdf", "application/pdf"},
      {"zip", "application/zip"},  {"wasm", "application/wasm"},  {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

Handler workspace_raw(std::shared_ptr<AppState> state, std::size_t piece_bytes) {
  return [state, piece_bytes](RequestContext& ctx) -> asio::awaitable<HttpResponse> {
    auto query = read_workspace_query(ctx);
    if (!query) co_return std::move(query.refusal());

    auto job = [&state, &query]() -> OpenedFile {
      auto located = locate(*state, query->root, query->path);
      if (!located) return OpenedFile{{}, 0, std::move(located.refusal())};
      return open_for_reading(*located);
    };
    auto& pool = file_pool(*state);
    auto done = co_await try_run_blocking(pool, job);
    if (!done) co_return HttpResponse::text(404, std::string(kBackgroundTaskFailed));
    if (done->refusal) co_return std::move(*done->refusal);
    OpenedFile& opened = *done;

    auto stream = std::make_shared<FileBodyStream>(pool, std::move(opened.fd), opened.size, piece_bytes);
    HttpResponse response = HttpResponse::streamed(200, opened.size, std::move(stream));
    response.headers.add("content-type", std::string(raw_content_type(query->path)));
    response.headers.add("cache-control", "no-cache");
    // A workspace's SVG or HTML opened in a browser would otherwise run its scripts with
    // the daemon's own origin, and so could call the daemon: in a sandbox without allow
    // tokens it has an opaque origin, and the browser takes the content type as given.
    response.headers.add("content-security-policy", "sandbox");
    response.headers.add("x-content-type-options", "nosniff");
    co_return response;
  };
}

}  // namespace morvaine::api_gateway
