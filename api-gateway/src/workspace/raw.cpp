// GET /v1/workspace/raw: a workspace file as it lies on disk, streamed in pieces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "http/body_stream.hpp"
#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/platform/text.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

//! An open file and the two buffers it is read into; shared with the read that is under
//! way, so that a reply abandoned mid-file leaves that read nothing freed to write to.
struct FileReadState {
  FileReadState(int descriptor, std::size_t piece) : fd(descriptor) {
    buffers[0].resize(piece);
    buffers[1].resize(piece);
  }
  ~FileReadState() { ::close(fd); }
  FileReadState(const FileReadState&) = delete;
  FileReadState& operator=(const FileReadState&) = delete;

  int fd;
  std::string buffers[2];
};

//! One piece read with `pread`: the bytes read (0 at the end of the file), or the
//! system's error.
struct PieceRead {
  std::size_t bytes = 0;
  int error = 0;
};

PieceRead read_piece(FileReadState& file, int buffer, std::uint64_t offset, std::size_t want) {
  auto& into = file.buffers[buffer];
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(file.fd, into.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {got, errno};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {got, 0};
}

asio::awaitable<PieceRead> read_piece_on(platform::BlockingPool& pool, std::shared_ptr<FileReadState> file,
                                         int buffer, std::uint64_t offset, std::size_t want) {
  auto job = [&file, buffer, offset, want] { return read_piece(*file, buffer, offset, want); };
  co_return co_await platform::run_blocking(pool, [&job] { return job(); });
}

//! The file's bytes in pieces: while the server writes one piece to the client, the
//! next is read from disk on the blocking pool.
class FileBodyStream final : public BodyStream {
 public:
  FileBodyStream(platform::BlockingPool& pool, int fd, std::uint64_t size, std::size_t piece)
      : pool_(pool), file_(std::make_shared<FileReadState>(fd, piece)), size_(size), piece_(piece) {}

  ~FileBodyStream() override {
    if (pending_) pending_.abort();
  }

  asio::awaitable<std::string_view> next() override {
    if (!pending_) start_read(co_await asio::this_coro::executor);
    if (!pending_) co_return std::string_view();
    auto outcome = co_await pending_.join();
    pending_ = {};
    if (!outcome.completed()) throw std::runtime_error("file read failed: " + outcome.error_text());
    const PieceRead got = *outcome.value;
    if (got.error != 0) throw std::system_error(got.error, std::generic_category(), "file read failed");
    const int ready = current_;
    offset_ += got.bytes;
    current_ = 1 - current_;
    // The file may have shrunk: the server then sees the short body and closes.
    if (got.bytes == 0) co_return std::string_view();
    start_read(co_await asio::this_coro::executor);
    co_return std::string_view(file_->buffers[ready].data(), got.bytes);
  }

 private:
  void start_read(const asio::any_io_executor& executor) {
    if (offset_ >= size_) return;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_, size_ - offset_));
    pending_ = platform::spawn(executor, read_piece_on(pool_, file_, current_, offset_, want));
  }

  platform::BlockingPool& pool_;
  std::shared_ptr<FileReadState> file_;
  std::uint64_t size_;
  std::size_t piece_;
  std::uint64_t offset_ = 0;  //!< where the pending read starts
  int current_ = 0;           //!< the buffer the pending read fills
  platform::TaskHandle<PieceRead> pending_;
};

//! An open file for the reply, or the system's error.
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
  int error = 0;
};

OpenedFile open_for_reading(const fs::path& file) {
  OpenedFile out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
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

    auto job = [&state, &query]() -> std::pair<std::optional<HttpResponse>, OpenedFile> {
      auto located = locate(*state, query->root, query->path);
      if (!located) return {std::move(located.refusal()), {}};
      return {std::nullopt, open_for_reading(located->path)};
    };
    auto& pool = file_pool(*state);
    auto done = co_await run_file_job(pool, job);
    if (!done) co_return HttpResponse::text(404, std::string(kBackgroundTaskFailed));
    if (done->first) co_return std::move(*done->first);
    const OpenedFile opened = done->second;
    if (opened.fd < 0) co_return HttpResponse::text(404, platform::os_error_text(opened.error));

    auto stream = std::make_shared<FileBodyStream>(pool, opened.fd, opened.size, piece_bytes);
    HttpResponse response = HttpResponse::streamed(200, opened.size, std::move(stream));
    response.headers.add("content-type", std::string(raw_content_type(query->path)));
    response.headers.add("cache-control", "no-cache");
    co_return response;
  };
}

}  // namespace morvaine::api_gateway
