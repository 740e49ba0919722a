/*
 * Shared helpers for the workspace routes: reading the path and root query, resolving a request's
 * root, opening it below the registered root that holds it, locating the request path inside,
 * turning open failures into replies, reading whole files as bounded UTF-8 text, and building the
 * JSON and 413 replies. locate chains request_root, open_request_root and ConfinedRoots::locate,
 * so a route first locates a path and then opens files only through the returned roots. The file
 * helpers block, and file_pool names the pool the routes run them on.
 */
#include "workspace/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/text.hpp"
#include "morvaine/platform/workspace_path.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway {

namespace fs = std::filesystem;

namespace {

// The only query keys read_workspace_query accepts; both are optional.
constexpr QueryField kWorkspaceQueryFields[] = {{"path"}, {"root"}};
}  // namespace

Extracted<WorkspaceQuery> read_workspace_query(const RequestContext& ctx) {
  auto values = read_query(ctx, kWorkspaceQueryFields);
  if (!values) return std::move(values.refusal());
  WorkspaceQuery query;
  query.path = values->get("path").value_or("");
  query.root = values->get("root").value_or("");
  return query;
}

Extracted<fs::path> request_root(const AppState& state, std::string_view root) {
  auto resolved = resolve_root(state, root);
  if (!resolved) return HttpResponse::text(400, std::string(root_error_text(resolved.error())));
  return std::move(*resolved);
}

namespace {

//! The request's root, opened below the registered root it lies in, so that the path
//! checked when the root was resolved is the folder the route works in.
platform::PathResult<platform::ConfinedRoots> open_request_root(const AppState& state, const fs::path& root) {
  // Registered roots are tried in the order state.roots() yields them, and the first whose
  // components begin root is used; no later root is looked at.
  for (const auto& registered : state.roots()) {
    if (!platform::starts_with_components(root, registered)) continue;
    auto base = platform::ConfinedRoots::open(registered);
    // A registered root that cannot be opened ends the search with its error instead of trying the
    // next one.
    if (!base) return base.error();
    if (platform::same_path_components(root, registered)) return base;
    // A root below the registered one is reached by narrowing from the opened base, so the descent
    // goes through the folder already opened.
    return base->narrow(root);
  }
  // No registered root contains it; this is reported as an escape, which locate turns into
  // not_allowed.
  return platform::PathError::escape();
}

}  // namespace

Extracted<Located> locate(const AppState& state, std::string_view root, std::string_view path) {
  auto resolved_root = request_root(state, root);
  if (!resolved_root) return std::move(resolved_root.refusal());
  auto roots = open_request_root(state, *resolved_root);
  if (!roots) {
    // An escape maps to not_allowed and any other failure to open the root maps to unknown_root,
    // each answered with 400.
    const RootError error = roots.error().escapes ? RootError::not_allowed : RootError::unknown_root;
    return HttpResponse::text(400, std::string(root_error_text(error)));
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto at = roots->locate(path);
  if (!at) return HttpResponse::text(400, std::string(kPathEscapes));
  return Located{std::move(*resolved_root), std::move(*roots), std::move(*at)};
}

HttpResponse open_failure(const platform::PathError& error, unsigned status) {
  if (error.escapes) return HttpResponse::text(400, std::string(kPathEscapes));
  return HttpResponse::text(status, platform::os_error_text(error.code));
}

TextRead read_text_file(const fs::path& file, std::size_t limit) {
  // Non-blocking open: a named pipe without a writer must not hold a pool thread.
  platform::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd) {
    TextRead out;
    out.fault = TextRead::Fault::io;
    out.text = platform::os_error_text(errno);
    return out;
  }
  return read_text_file(std::move(fd), limit);
}

TextRead read_text_file(platform::UniqueFd fd, std::size_t limit) {
  TextRead out;
  // fail moves out of out, so each use of it returns at once and nothing reads out afterwards.
  auto fail = [&out](int error) {
    out.fault = TextRead::Fault::io;
    out.text = platform::os_error_text(error);
    return std::move(out);
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  // A folder is refused before any read, with EISDIR's text.
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // st_size is trusted only for regular files, since a pipe or device reports none; those are
  // bounded while reading instead. With a limit of 64 MiB, a 70 MiB file stops here with text
  // "73400320".
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    out.fault = TextRead::Fault::too_large;
    out.text = std::to_string(st.st_size);
    return out;
  }
  std::string bytes;
  // Reserving the stated size avoids regrowing while the usual file is appended piece by piece.
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a pipe with nothing in it
      return fail(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file grew while it was read.
    if (bytes.size() > limit) {
      out.fault = TextRead::Fault::too_large;
      out.text = fmt::format("more than {}", limit);
      return out;
    }
  }
  // Validation waits until the whole content is in memory, so a multi-byte sequence split across
  // two 64 KiB reads is judged as one.
  if (!platform::is_valid_utf8(bytes)) {
    out.fault = TextRead::Fault::not_utf8;
    out.text = "stream did not contain valid UTF-8";
    return out;
  }
  out.text = std::move(bytes);
  return out;
}

// read.text holds what the too_large read wrote, either a byte count or "more than N", and both
// read correctly before " bytes" in the message.
HttpResponse text_too_large(const TextRead& read, std::size_t limit) {
  return HttpResponse::text(413, fmt::format("file too large to read as text: {} bytes (the limit is {} bytes); "
                                             "GET /v1/workspace/raw serves it whole",
                                             read.text, limit));
}

HttpResponse path_content_reply(std::string_view path, std::string_view content) {
  std::string body;
  // Reserves for the content, the path and the keys; escaping may need more.
  body.reserve(content.size() + path.size() + 32);
  platform::JsonObjectWriter(body).field("path", path).field("content", content).close();
  return HttpResponse::json(200, std::move(body));
}

platform::BlockingPool& file_pool(const AppState& state) { return state.blocking(); }

}  // namespace morvaine::api_gateway
