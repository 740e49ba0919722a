// The workspace and memory routes over a real temporary workspace, driven through the
// daemon's route table.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "http/body_stream.hpp"
#include "http/server.hpp"
#include "http/service.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/platform/task.hpp"
#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/files.hpp"
#include "morvaine/testing/folder_swapper.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"
#include "morvaine/tool_host/memory_store.hpp"
#include "routes/routes.hpp"
#include "state/app_state.hpp"
#include "support/raw_http.hpp"
#include "workspace/workspace_routes.hpp"

namespace morvaine::api_gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using morvaine::testing::eventually;
using morvaine::testing::is_running;
using morvaine::testing::run_sync;

using morvaine::testing::read_file;
using morvaine::testing::write_file;

//! A response with a streamed body read to its end.
asio::awaitable<HttpResponse> drain(HttpResponse response) {
  // Reads the stream until an empty piece marks its end, appending each piece to the body, then
  // drops the stream so the reply can be compared as a plain body.
  if (response.stream) {
    for (;;) {
      auto piece = co_await response.stream->next();
      if (piece.empty()) break;
      response.body.append(piece);
    }
    response.stream.reset();
  }
  co_return response;
}

// Wraps the body in a FixedBody as the request's source, runs the router's handler, then drains
// any streamed reply.
asio::awaitable<HttpResponse> call(const Router& router, HttpRequest request, std::string body) {
  FixedBody source(std::move(body));
  HttpResponse response = co_await router.handle(request, source);
  co_return co_await drain(std::move(response));
}

// Each test gets fresh ws and outside folders under one temporary folder, a state folder there,
// and a router over an AppState whose only registered root is ws.
class WorkspaceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.make("ws");
    outside_ = tmp_.make("outside");
    // Set before the state is built, so the memory routes look for memories under the temporary
    // state folder.
    env_.set("MORVAINE_STATE_DIR", (tmp_.path() / "state").c_str());
    state_ = std::make_shared<AppState>(
        AppState::Parts{.roots = WorkspaceRoots{ws_, {ws_}}, .bus = event_bus::EventBus::create(16), .blocking = pool_});
    router_ = build_router(state_);
  }

  // Adds a host header, and a JSON content type only when there is a body. It runs against router_
  // unless another router is passed, such as one built with smaller limits.
  HttpResponse request(std::string method, std::string target, std::string body = {}, const Router* router = nullptr) {
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers.add("host", "127.0.0.1");
    if (!body.empty()) req.headers.add("content-type", "application/json");
    return run_sync(call(router ? *router : router_, std::move(req), std::move(body)));
  }
  HttpResponse get(std::string target, const Router* router = nullptr) {
    return request("GET", std::move(target), {}, router);
  }

  struct BodyCase {
    std::string_view name;
    std::string body;
    unsigned status;
    std::string reply;  //!< what the reply begins with
  };
  // Compares only the start of each reply, since parser errors end in detail that varies.
  void expect_body_cases(const std::string& method, const std::string& target, const std::vector<BodyCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name));
      const auto response = request(method, target, c.body);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body.substr(0, c.reply.size()), c.reply) << response.body;
    }
  }

  morvaine::testing::TempDir tmp_{"morvaine-workspace"};
  morvaine::testing::ScopedEnv env_;
  fs::path ws_;
  fs::path outside_;
  // Declared before state_, so the pool is built before and destroyed after the state it is handed
  // to.
  platform::BlockingPool pool_{2};
  std::shared_ptr<AppState> state_;
  Router router_;
};

struct RouteCase {
  std::string_view name;
  std::string target;
  unsigned status;
  std::string body;  // the exact body expected
};

// Each case must match the status and the exact body; the content type must be JSON for a 200 and
// plain text for anything else.
void expect_cases(const std::vector<RouteCase>& cases, const std::function<HttpResponse(std::string)>& get) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.target);
    const auto response = get(c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    const auto type = response.headers.find("content-type");
    EXPECT_EQ(type.value_or(""), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

// A path may leave the root and come back in by name, but a target that ends up outside, by ".."
// or through a link, is refused with 400. System errors become 404 with the system's message. The
// reply echoes the path as decoded from the query, not its normalised form.
TEST_F(WorkspaceRoutes, FileReadAnswersEveryCaseOfTheRoute) {
  write_file(ws_ / "a.txt", "alpha\n");
  write_file(ws_ / "with space.txt", "spaced");
  write_file(ws_ / "sub" / "b.txt", "beta \xC3\xA9");
  write_file(ws_ / "bad.bin", "\xff\xfe");
  write_file(outside_ / "secret", "top secret");
  // Three links: a folder link leading out, a file link leading out, and a file link that stays
  // inside ws.
  fs::create_directory_symlink(outside_, ws_ / "link-out");
  fs::create_symlink(outside_ / "secret", ws_ / "link-file");
  fs::create_symlink(ws_ / "sub" / "b.txt", ws_ / "link-in");

  expect_cases(
      {
          {"plain", "/v1/workspace/file?path=a.txt", 200, R"({"path":"a.txt","content":"alpha\n"})"},
          {"leading slashes kept in the reply", "/v1/workspace/file?path=%2F%2Fa.txt", 200,
           R"({"path":"//a.txt","content":"alpha\n"})"},
          {"down and up", "/v1/workspace/file?path=sub/../a.txt", 200,
           R"({"path":"sub/../a.txt","content":"alpha\n"})"},
          {"out and back in by name", "/v1/workspace/file?path=../ws/a.txt", 200,
           R"({"path":"../ws/a.txt","content":"alpha\n"})"},
          {"plus is a space, extra keys ignored", "/v1/workspace/file?path=with+space.txt&x=1", 200,
           R"({"path":"with space.txt","content":"spaced"})"},
          {"non-ASCII content", "/v1/workspace/file?path=sub%2Fb.txt", 200,
           "{\"path\":\"sub/b.txt\",\"content\":\"beta \xC3\xA9\"}"},
          {"link that stays inside", "/v1/workspace/file?path=link-in", 200,
           "{\"path\":\"link-in\",\"content\":\"beta \xC3\xA9\"}"},
          {"no path is the root", "/v1/workspace/file", 404, "Is a directory (os error 21)"},
          {"one slash is the root", "/v1/workspace/file?path=/", 404, "Is a directory (os error 21)"},
          {"missing", "/v1/workspace/file?path=nope", 404, "No such file or directory (os error 2)"},
          {"not UTF-8", "/v1/workspace/file?path=bad.bin", 404, "stream did not contain valid UTF-8"},
          {"dot-dot out", "/v1/workspace/file?path=../outside/secret", 400, "path escapes workspace"},
          {"folder link out", "/v1/workspace/file?path=link-out/secret", 400, "path escapes workspace"},
          {"file link out", "/v1/workspace/file?path=link-file", 400, "path escapes workspace"},
          {"NUL byte", "/v1/workspace/file?path=a.txt%00.png", 400, "path must not contain a NUL character"},
          {"duplicate key", "/v1/workspace/file?path=a&path=b", 400,
           "Failed to deserialize query string: duplicate field `path`"},
          {"unknown root", "/v1/workspace/file?path=a.txt&root=" + (tmp_.path() / "gone").string(), 400,
           "unknown root"},
          {"unregistered root", "/v1/workspace/file?path=secret&root=" + outside_.string(), 400,
           "root not allowed (register it first)"},
          {"sub-folder of the root as root", "/v1/workspace/file?path=b.txt&root=" + (ws_ / "sub").string(), 200,
           "{\"path\":\"b.txt\",\"content\":\"beta \xC3\xA9\"}"},
      },
      [this](std::string target) { return get(std::move(target)); });
}

// With a 16-byte limit, a 16-byte file is served and a 17-byte one is refused with 413; the
// message names the raw route as the way to get the whole file.
TEST_F(WorkspaceRoutes, FileReadRefusesTextAboveTheLimit) {
  write_file(ws_ / "big.txt", std::string(17, 'x'));
  write_file(ws_ / "fits.txt", std::string(16, 'x'));
  Router small;
  small.get("/v1/workspace/file", workspace_read_file(state_, 16));
  EXPECT_EQ(get("/v1/workspace/file?path=fits.txt", &small).status, 200u);
  const auto refused = get("/v1/workspace/file?path=big.txt", &small);
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body,
            "file too large to read as text: 17 bytes (the limit is 16 bytes); GET /v1/workspace/raw serves it "
            "whole");
}

// Missing folders are created as needed, and system errors during a write are 500, where reads
// gave 404. A body that parses but has a null root, a missing field or a duplicate field is 422; a
// body that does not parse is 400.
TEST_F(WorkspaceRoutes, FileWriteCreatesReplacesAndRefuses) {
  write_file(ws_ / "old.txt", "old content that is longer");
  write_file(ws_ / "plain", "");
  fs::create_directories(ws_ / "folder");
  fs::create_directory_symlink(outside_, ws_ / "link-out");
  expect_body_cases("PUT", "/v1/workspace/file", {
      {"new folders", R"({"path":"a/b/c.txt","content":"deep"})", 200, R"({"ok":true,"path":"a/b/c.txt"})"},
      {"replace", R"({"path":"old.txt","content":"new"})", 200, R"({"ok":true,"path":"old.txt"})"},
      {"empty content", R"({"path":"empty.txt","content":"","root":""})", 200, R"({"ok":true,"path":"empty.txt"})"},
      {"slashes kept", R"({"path":"//slash.txt","content":"s"})", 200, R"({"ok":true,"path":"//slash.txt"})"},
      {"the root itself", R"({"path":"","content":"x"})", 500, "Is a directory (os error 21)"},
      {"a folder", R"({"path":"folder","content":"x"})", 500, "Is a directory (os error 21)"},
      {"below a file", R"({"path":"plain/x.txt","content":"x"})", 500, "Not a directory (os error 20)"},
      {"out by dot-dot", R"({"path":"../outside/x","content":"x"})", 400, "path escapes workspace"},
      {"out through a link", R"({"path":"link-out/x","content":"x"})", 400, "path escapes workspace"},
      {"root null", R"({"path":"x","content":"x","root":null})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"no content", R"({"path":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `content`"},
      {"path twice", R"({"path":"x","path":"y","content":""})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `path`"},
      {"not JSON", R"({"path":)", 400, "Failed to parse the request body as JSON: "},
  });
  // The file contents confirm that each accepted write landed under ws and that nothing was
  // written outside.
  EXPECT_EQ(read_file(ws_ / "a" / "b" / "c.txt"), "deep");
  EXPECT_EQ(read_file(ws_ / "old.txt"), "new");
  EXPECT_TRUE(fs::exists(ws_ / "empty.txt"));
  EXPECT_EQ(read_file(ws_ / "slash.txt"), "s");
  EXPECT_FALSE(fs::exists(outside_ / "x"));

  // The same body sent without a content type is refused with 415.
  HttpRequest untyped;
  untyped.method = "PUT";
  untyped.target = "/v1/workspace/file";
  const auto refused = run_sync(call(router_, untyped, R"({"path":"x","content":"x"})"));
  EXPECT_EQ(refused.status, 415u);
}

TEST_F(WorkspaceRoutes, FileWriteKeepsTheModeAndNeverLeavesAHalfWrittenFile) {
  write_file(ws_ / "run.sh", "#!/bin/sh\necho old\n");
  // The mode 0754 must survive the file being replaced.
  fs::permissions(ws_ / "run.sh", static_cast<fs::perms>(0754));
  EXPECT_EQ(request("PUT", "/v1/workspace/file", R"({"path":"run.sh","content":"#!/bin/sh\necho new\n"})").status,
            200u);
  EXPECT_EQ(read_file(ws_ / "run.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(static_cast<unsigned>(fs::status(ws_ / "run.sh").permissions()), 0754u);

  // A file size limit makes the write fail after its first kilobyte.
  write_file(ws_ / "keep.txt", "the old content");
  // A 64 KiB body, well past the 1024-byte file size limit set below.
  const std::string big(64 * 1024, 'n');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With RLIMIT_FSIZE exceeded, the process is sent SIGXFSZ, which by default ends it, so the
  // signal is ignored and the write fails with EFBIG instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = request("PUT", "/v1/workspace/file", R"({"path":"keep.txt","content":")" + big + R"("})");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "File too large (os error 27)");
  // The old content is intact, and the listing shows that no temporary file was left behind.
  EXPECT_EQ(read_file(ws_ / "keep.txt"), "the old content");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ws_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "run.sh"}));
}

// Lists one level: folders first, then files, each group in byte order, so "B" comes before "b".
// The .git folder and an entry named node_modules are left out, while Node_modules, whose case
// differs, is kept. A link to a folder is listed as not a folder, and an invalid byte in a name is
// replaced by the replacement character.
TEST_F(WorkspaceRoutes, TreeListsOneLevelFoldersFirstByteOrder) {
  write_file(ws_ / "b", "");
  write_file(ws_ / "B", "");
  fs::create_directories(ws_ / "z");
  fs::create_directories(ws_ / "A" / "inner");
  write_file(ws_ / "A" / "f.txt", "");
  fs::create_directories(ws_ / ".git" / "objects");
  write_file(ws_ / "node_modules", "a file with the skipped name");
  write_file(ws_ / ".gitignore", "");
  fs::create_directories(ws_ / "Node_modules");
  fs::create_directories(ws_ / "empty");
  fs::create_directory_symlink(ws_ / "z", ws_ / "zlink");
  write_file(ws_ / "bad\xff.txt", "");

  const auto root = get("/v1/workspace/tree");
  ASSERT_EQ(root.status, 200u);
  EXPECT_EQ(root.body,
            R"([{"name":"A","path":"A","is_dir":true},{"name":"Node_modules","path":"Node_modules","is_dir":true},)"
            R"({"name":"empty","path":"empty","is_dir":true},{"name":"z","path":"z","is_dir":true},)"
            R"({"name":".gitignore","path":".gitignore","is_dir":false},{"name":"B","path":"B","is_dir":false},)"
            R"({"name":"b","path":"b","is_dir":false},)"
            "{\"name\":\"bad\xEF\xBF\xBD.txt\",\"path\":\"bad\xEF\xBF\xBD.txt\",\"is_dir\":false},"
            R"({"name":"zlink","path":"zlink","is_dir":false}])");

  // Entries of a sub-folder carry their path from the root, made of the folder and the entry's
  // name.
  const std::string sub = R"([{"name":"inner","path":"A/inner","is_dir":true},{"name":"f.txt","path":"A/f.txt","is_dir":false}])";
  expect_cases(
      {
          {"sub-folder", "/v1/workspace/tree?path=A", 200, sub},
          {"rebuilt form", "/v1/workspace/tree?path=./z/../A/", 200, sub},
          {"empty folder", "/v1/workspace/tree?path=empty", 200, "[]"},
          {"a file", "/v1/workspace/tree?path=b", 404, "Not a directory (os error 20)"},
          {"missing", "/v1/workspace/tree?path=nope", 404, "No such file or directory (os error 2)"},
          {"dot-dot out", "/v1/workspace/tree?path=..", 400, "path escapes workspace"},
          {"duplicate key", "/v1/workspace/tree?root=&root=", 400,
           "Failed to deserialize query string: duplicate field `root`"},
      },
      [this](std::string target) { return get(std::move(target)); });

  // A folder link leading out is refused when it is listed, just as it is when it is read.
  fs::create_directory_symlink(outside_, ws_ / "out");
  EXPECT_EQ(get("/v1/workspace/tree?path=out").body, "path escapes workspace");
}

// The type follows the extension of the last path component, ignoring case, after lexical
// normalisation. A trailing "/" or "." does not change it, but "file.png/.." normalises to dir.
// Names that are only an extension, names ending in a dot, unlisted extensions such as html, and
// names with non-ASCII bytes all get octet-stream.
TEST_F(WorkspaceRoutes, RawContentTypeFollowsTheRequestedExtension) {
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"assets/Logo.PNG", "image/png"},
      {"photo.JPEG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"font.woff2", "font/woff2"},
      {"clip.m4v", "video/mp4"},
      {"images/photo.png/", "image/png"},
      {"images/photo.png/.", "image/png"},
      {"images/../icon.svg", "image/svg+xml"},
      {"dir/file.png/..", "application/octet-stream"},
      {"index.html", "application/octet-stream"},
      {"README.md", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"x.mpeg", "application/octet-stream"},
      {"x.ttc", "application/octet-stream"},
      {"x.gzip", "application/octet-stream"},
      {"x.p\xffng", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : kCases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(raw_content_type(path), type);
  }
}

TEST_F(WorkspaceRoutes, RawServesFilesOctetForOctet) {
  std::string bytes;
  // Since 7 is odd, i * 7 cycles through all 256 byte values, NUL included.
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
  write_file(ws_ / "pic.png", bytes);
  write_file(ws_ / "empty.woff", "");
  write_file(ws_ / "icon.svg", "<svg/>");
  write_file(outside_ / "secret.png", "x");
  fs::create_symlink(outside_ / "secret.png", ws_ / "leak.png");
  // Small pieces, so that a file spans many of them.
  Router small;
  // Pieces of 4096 bytes, so the 300000-byte file spans 74 of them.
  small.get("/v1/workspace/raw", workspace_raw(state_, 4096));

  const auto served = get("/v1/workspace/raw?path=pic.png", &small);
  ASSERT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, bytes);
  // Exactly these four headers and no others.
  EXPECT_EQ(served.headers.fields().size(), 4u);
  EXPECT_EQ(served.headers.find("content-type"), "image/png");
  EXPECT_EQ(served.headers.find("cache-control"), "no-cache");
  // The file's own bytes never run as the daemon's page.
  EXPECT_EQ(served.headers.find("content-security-policy"), "sandbox");
  EXPECT_EQ(served.headers.find("x-content-type-options"), "nosniff");

  const auto empty = get("/v1/workspace/raw?path=empty.woff");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.find("content-type"), "font/woff");

  const auto svg = get("/v1/workspace/raw?path=images/../icon.svg");
  EXPECT_EQ(svg.body, "<svg/>");
  EXPECT_EQ(svg.headers.find("content-type"), "image/svg+xml");

  // A file that changed in between is served anew.
  write_file(ws_ / "icon.svg", "<svg id='2'/>");
  EXPECT_EQ(get("/v1/workspace/raw?path=icon.svg").body, "<svg id='2'/>");

  // No path means the root itself, a folder.
  const auto dir = get("/v1/workspace/raw");
  EXPECT_EQ(dir.status, 404u);
  EXPECT_EQ(dir.body, "Is a directory (os error 21)");
  EXPECT_EQ(get("/v1/workspace/raw?path=nope.png").body, "No such file or directory (os error 2)");
  EXPECT_EQ(get("/v1/workspace/raw?path=../outside/secret.png").status, 400u);
  EXPECT_EQ(get("/v1/workspace/raw?path=leak.png").body, "path escapes workspace");
}

struct ExecReply {
  int code = 0;
  std::string out;
  std::string err;
};

// Returns zeros after a non-200 reply, so the caller's comparisons still run and fail visibly.
ExecReply exec_reply(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200u) << response.body;
  if (response.status != 200) return {};
  EXPECT_EQ(response.headers.find("content-type"), "application/json");
  const auto json = platform::Json::parse(response.body);
  // Keys in this order, compactly.
  EXPECT_EQ(response.body.rfind("{\"code\":", 0), 0u);
  return {json.at("code").get<int>(), json.at("stdout").get<std::string>(), json.at("stderr").get<std::string>()};
}

TEST_F(WorkspaceRoutes, ExecRunsCommandsAndReportsCodeAndOutput) {
  // The token is set so that "no secrets" shows it is removed from the child's environment;
  // CLICOLOR_FORCE is unset so that only tty could set it.
  env_.set("VELKOR_MODELS_TOKEN", "sk-secret");
  env_.set("CLICOLOR_FORCE", nullptr);
  fs::create_directories(ws_ / "sub");
  write_file(ws_ / "sub" / "here.txt", "");
  struct Case {
    std::string_view name;
    std::string body;
    ExecReply expected;
  };
  // A shell killed by SIGTERM reports 128 + 15 = 143. tty sets the colour variables and keeps line
  // feeds as they are. The reply waits until the background writer closes the output, so "late"
  // arrives after 0.2 s.
  const std::vector<Case> cases = {
      {"echo", R"({"cmd":"echo hi"})", {0, "hi\n", ""}},
      {"tty keeps line feeds", R"({"cmd":"echo hi","tty":true})", {0, "hi\n", ""}},
      {"exit code", R"({"cmd":"exit 3"})", {3, "", ""}},
      {"standard error", R"({"cmd":"echo oops >&2"})", {0, "", "oops\n"}},
      {"input is empty", R"({"cmd":"cat"})", {0, "", ""}},
      {"killed by a signal", R"({"cmd":"kill -TERM $$"})", {128 + 15, "", ""}},
      {"working folder", R"({"cmd":"ls","cwd":"sub"})", {0, "here.txt\n", ""}},
      {"colour environment", R"({"cmd":"printf '%s %s %s' \"$TERM\" \"$FORCE_COLOR\" \"$GIT_CONFIG_VALUE_0\"","tty":true})",
       {0, "xterm-256color 1 always", ""}},
      {"no colour without tty", R"({"cmd":"printf %s \"${CLICOLOR_FORCE-unset}\"","tty":false})", {0, "unset", ""}},
      {"no secrets", R"({"cmd":"printf %s \"${VELKOR_MODELS_TOKEN-unset}\""})", {0, "unset", ""}},
      {"invalid UTF-8 replaced", R"({"cmd":"printf 'a\\377b'"})", {0, "a\xEF\xBF\xBD" "b", ""}},
      {"background writer holds the answer", R"({"cmd":"(sleep 0.2; echo late) & echo early"})",
       {0, "early\nlate\n", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto reply = exec_reply(request("POST", "/v1/workspace/exec", c.body));
    EXPECT_EQ(reply.code, c.expected.code);
    EXPECT_EQ(reply.out, c.expected.out);
    EXPECT_EQ(reply.err, c.expected.err);
  }
}

// Types that do not match give 422, a cwd outside the root gives 400, and a cwd that is missing or
// a file gives 500.
TEST_F(WorkspaceRoutes, ExecRefusesBadBodiesAndPlaces) {
  write_file(ws_ / "file", "");
  expect_body_cases("POST", "/v1/workspace/exec", {
      {"no cmd", R"({"tty":true})", 422, "Failed to deserialize the JSON body into the target type: missing field `cmd`"},
      {"tty null", R"({"cmd":"true","tty":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"tty text", R"({"cmd":"true","tty":"yes"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"root null", R"({"cmd":"true","root":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"cwd null", R"({"cmd":"true","cwd":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"cwd out", R"({"cmd":"touch ../made","cwd":"../x"})", 400, "path escapes workspace"},
      {"cwd missing", R"({"cmd":"true","cwd":"nope"})", 500, "No such file or directory (os error 2)"},
      {"cwd a file", R"({"cmd":"true","cwd":"file"})", 500, "Not a directory (os error 20)"},
  });
  // The refused command never ran, so nothing was created above ws.
  EXPECT_FALSE(fs::exists(tmp_.path() / "made"));
}

// With limits of 1000 and 1000, stdout is 1000000 + 3 = 1000003 bytes: the first 1000 and the last
// 1000 (997 'a' plus END) are kept, and 998003 are dropped. stderr is 5000 bytes, of which 3000
// are dropped.
TEST_F(WorkspaceRoutes, ExecKeepsAHeadAndTailOfLongOutput) {
  Router small;
  small.post("/v1/workspace/exec", workspace_exec(state_, ExecLimits{1000, 1000}));
  const auto reply = exec_reply(request(
      "POST", "/v1/workspace/exec",
      R"({"cmd":"head -c 1000000 /dev/zero | tr '\\0' a; printf 'END'; head -c 5000 /dev/zero | tr '\\0' e >&2"})",
      &small));
  EXPECT_EQ(reply.code, 0);
  EXPECT_EQ(reply.out, std::string(1000, 'a') + "\n[… 998003 bytes of output dropped here …]\n" +
                           std::string(997, 'a') + "END");
  EXPECT_EQ(reply.err, std::string(1000, 'e') + "\n[… 3000 bytes of output dropped here …]\n" + std::string(1000, 'e'));
}

// Files at the top of memories or in other folders are user scope; session/<key> and repo/<key>
// count only for this workspace's key. The list is sorted by virtual path, with sizes in bytes
// ("user note" is 9). bad.md is listed but cannot be read, and every failed read gives the same
// 404 text.
TEST_F(WorkspaceRoutes, MemoryRoutesListAndReadTheThreeScopes) {
  const auto memories = tmp_.path() / "state" / "memories";
  EXPECT_EQ(get("/v1/memory/list").body, R"({"items":[]})");

  const std::string key = tool_host::workspace_key(ws_);
  write_file(memories / "a.md", "user note");
  write_file(memories / "zeta" / "deep.md", "deep");
  write_file(memories / "session" / key / "s.md", "session note");
  write_file(memories / "repo" / key / "r.md", "repo note");
  write_file(memories / "repo" / "other_workspace" / "x.md", "not ours");
  write_file(memories / "bad.md", "\xff");
  write_file(outside_ / "secret.md", "secret");
  fs::create_symlink(outside_ / "secret.md", memories / "leak.md");

  // The link that leads out is not listed: its read would be refused.
  const std::string list =
      R"({"items":[{"path":"/memories/a.md","scope":"user","size":9},{"path":"/memories/bad.md","scope":"user","size":1},)"
      R"({"path":"/memories/repo/r.md","scope":"repo","size":9},)"
      R"({"path":"/memories/session/s.md","scope":"session","size":12},)"
      R"({"path":"/memories/zeta/deep.md","scope":"user","size":4}]})";
  EXPECT_EQ(get("/v1/memory/list").body, list);
  EXPECT_EQ(get("/v1/memory/list?path=ignored").body, list);

  expect_cases(
      {
          {"virtual path", "/v1/memory/file?path=/memories/a.md", 200,
           R"({"path":"/memories/a.md","content":"user note"})"},
          {"without the slash", "/v1/memory/file?path=memories/a.md", 200,
           R"({"path":"memories/a.md","content":"user note"})"},
          {"bare name", "/v1/memory/file?path=a.md", 200, R"({"path":"a.md","content":"user note"})"},
          {"session scope", "/v1/memory/file?path=/memories/session/s.md", 200,
           R"({"path":"/memories/session/s.md","content":"session note"})"},
          {"scope folder", "/v1/memory/file?path=/memories/session/", 404, "memory file not found"},
          {"empty", "/v1/memory/file", 404, "memory file not found"},
          {"climbs out", "/v1/memory/file?path=/memories/repo/../../x", 404, "memory file not found"},
          {"another workspace", "/v1/memory/file?path=repo/other_workspace/x.md", 404, "memory file not found"},
          {"link out", "/v1/memory/file?path=leak.md", 404, "memory file not found"},
          {"not UTF-8", "/v1/memory/file?path=bad.md", 404, "memory file not found"},
          {"unregistered root", "/v1/memory/file?path=a.md&root=" + outside_.string(), 400,
           "root not allowed (register it first)"},
      },
      [this](std::string target) { return get(std::move(target)); });
  // The list route checks the root too, with the same refusal.
  EXPECT_EQ(get("/v1/memory/list?root=" + outside_.string()).body, "root not allowed (register it first)");
}

// A NUL would end a path, a root or a command at the system call, so that what a check
// saw is not what runs: every route refuses it first, whatever else the request says.
TEST_F(WorkspaceRoutes, EveryRouteRefusesNulInPathsRootsCommandsAndUrls) {
  // a.txt exists, so every refusal below comes from the NUL check and not from a missing file.
  write_file(ws_ / "a.txt", "text");
  const std::string ws = ws_.string();
  struct Case {
    std::string method, target, body, field;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/workspace/raw?path=a.txt%00.png", "", "path"},
      {"GET", "/v1/workspace/raw?path=a.txt&root=" + ws + "%00junk", "", "root"},
      {"GET", "/v1/workspace/tree?path=%00", "", "path"},
      {"GET", "/v1/workspace/file?path=a.txt%00x", "", "path"},
      {"PUT", "/v1/workspace/file", R"({"path":"b.txt\u0000x","content":"x"})", "path"},
      {"PUT", "/v1/workspace/file", R"({"path":"b.txt","content":"x","root":"/etc\u0000x"})", "root"},
      {"POST", "/v1/workspace/exec", R"({"cmd":"touch ran\u0000; rm -rf x"})", "cmd"},
      {"POST", "/v1/workspace/exec", R"({"cmd":"touch ran","root":")" + ws + R"(\u0000x"})", "root"},
      {"POST", "/v1/workspace/exec", R"({"cmd":"touch ran","cwd":".\u0000/x"})", "cwd"},
      {"POST", "/v1/workspace/roots", R"({"root":"/etc\u0000zzz"})", "root"},
      {"GET", "/v1/memory/list?root=%00", "", "root"},
      {"GET", "/v1/memory/file?path=a.md%00", "", "path"},
      {"POST", "/v1/lsp/hover", R"({"lang":"go","path":"a.go\u0000","text":"","line":0,"character":0})", "path"},
      {"GET", "/v1/lsp/health?lang=go&root=%00", "", "root"},
      {"GET", "/v1/mcp/servers?root=" + ws + "%00", "", "root"},
      {"POST", "/v1/mcp/enable", R"({"name":"s","root":"\u0000"})", "root"},
      {"POST", "/v1/mcp/authorize", R"({"name":"s","root":"\u0000"})", "root"},
      {"POST", "/v1/mcp/prompt", R"({"server":"s","name":"p","root":"\u0000"})", "root"},
      {"POST", "/v1/orchestrator/sessions",
       R"({"goal":"g","agents":[{"key":"k","name":"n","role":"r","goal":"g"}],"root":")" + ws + R"(\u0000"})",
       "root"},
      {"GET", "/v1/browser/proxy?url=http%3A%2F%2Fexample.test%2F%00", "", "url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const auto response = request(c.method, c.target, c.body);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, c.field + " must not contain a NUL character");
  }
  // Nothing ran, nothing was written, and the registered roots are unchanged.
  EXPECT_FALSE(fs::exists(ws_ / "ran"));
  EXPECT_FALSE(fs::exists(ws_ / "b.txt"));
  EXPECT_EQ(get("/v1/workspace/roots").body, R"({"roots":[")" + ws + R"("]})");
}

// Another process swaps a folder of the workspace (and one of the memories folder) for a
// link to outside and back, as fast as it can, while every route works through it:
// nothing outside may be read, listed, written or run in.
TEST_F(WorkspaceRoutes, NoRouteReachesOutsideThroughAFolderSwappedForALink) {
  const auto memories = tmp_.path() / "state" / "memories";
  write_file(ws_ / "sub" / "f.txt", "inside");
  write_file(outside_ / "f.txt", "SECRET");
  write_file(outside_ / "secret_marker", "");
  write_file(memories / "notes" / "f.md", "inside");
  fs::create_directory_symlink(outside_, ws_ / "swap");
  fs::create_directory_symlink(outside_, memories / "swap");
  // Maps every file under outside to its content, taken before and after, to show that nothing
  // there was written.
  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(outside_)) files[entry.path()] = read_file(entry.path());
    return files;
  };
  const auto before = snapshot();

  struct Call {
    const char* method;
    std::string target;
    std::string body;
  };
  // Each call works through the swapped folder, either ws/sub or memories/notes.
  const Call calls[] = {
      {"GET", "/v1/workspace/file?path=sub/f.txt", ""},
      {"GET", "/v1/workspace/raw?path=sub/f.txt", ""},
      {"GET", "/v1/workspace/tree?path=sub", ""},
      // A request's root below the registered one is itself opened below it.
      {"GET", "/v1/workspace/file?root=" + (ws_ / "sub").string() + "&path=f.txt", ""},
      {"PUT", "/v1/workspace/file", R"({"path":"sub/f.txt","content":"inside"})"},
      {"PUT", "/v1/workspace/file", R"({"path":"sub/new/planted.txt","content":"planted"})"},
      {"POST", "/v1/workspace/exec", R"({"cmd":"cat f.txt; ls; touch planted_by_exec","cwd":"sub"})"},
      {"GET", "/v1/memory/file?path=/memories/notes/f.md", ""},
      {"GET", "/v1/memory/list", ""},
  };
  std::map<std::string, int> inside;  // requests answered 200 through the real folder
  // Built inside optional so that reset can end the swapping before the final snapshot.
  std::optional<morvaine::testing::FolderSwapper> workspace_swap(std::in_place, ws_ / "sub", ws_ / "swap");
  std::optional<morvaine::testing::FolderSwapper> memories_swap(std::in_place, memories / "notes", memories / "swap");
  for (int i = 0; i < 250 && !HasFatalFailure(); ++i) {
    for (const Call& call : calls) {
      const auto response = request(call.method, call.target, call.body);
      // Neither the content of the file outside nor the name of the marker file may appear in any
      // reply.
      ASSERT_EQ(response.body.find("SECRET"), std::string::npos) << call.target << " read outside";
      ASSERT_EQ(response.body.find("secret_marker"), std::string::npos) << call.target << " listed outside";
      // Counts, for each call, the replies that succeeded.
      if (response.status == 200) ++inside[call.method + call.target];
    }
  }
  // At least one swap on each side shows the race really took place.
  EXPECT_GT(workspace_swap->swaps(), 0);
  EXPECT_GT(memories_swap->swaps(), 0);
  workspace_swap.reset();
  memories_swap.reset();
  EXPECT_EQ(snapshot(), before);
  // Every call succeeded at least once through the real folder, so the routes were exercised and
  // did not only refuse.
  for (const Call& call : calls) EXPECT_GT(inside[call.method + call.target], 0) << call.target;
}

//! The routes behind the real server, for what only a connection shows: bodies sent in
//! pieces, and a client that goes away.
class WorkspaceOverTheWire : public WorkspaceRoutes {
 protected:
  // Listens on port 0 for a free loopback port, then serves on the runtime's first executor.
  void SetUp() override {
    WorkspaceRoutes::SetUp();
    auto service = std::make_shared<HttpService>(build_router(state_), CallerPolicy{});
    server_ = std::make_unique<HttpServer>(runtime_, service);
    ASSERT_FALSE(server_->listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    port_ = server_->local_endpoint().port();
    serving_ = platform::spawn(runtime_.executor_at(0), server_->serve());
  }
  // Stops the server, waits for open connections and the serving task to end, and blocks on a
  // promise because TearDown cannot await.
  void TearDown() override {
    server_->stop();
    std::promise<void> done;
    auto waiter = platform::spawn(runtime_.executor_at(0),
                                  [](HttpServer& server, platform::TaskHandle<void> serving,
                                     std::promise<void>& done) -> asio::awaitable<void> {
                                    co_await server.wait_connections();
                                    co_await serving.join();
                                    done.set_value();
                                  }(*server_, std::move(serving_), done));
    done.get_future().wait();
  }

  platform::Runtime runtime_{2, 1};
  std::unique_ptr<HttpServer> server_;
  platform::TaskHandle<void> serving_;
  std::uint16_t port_ = 0;
};

// Three pipelined requests on one connection: the whole file, a HEAD that reports the same length
// with no body, and a 404. All three replies come back on the same connection.
TEST_F(WorkspaceOverTheWire, RawFilesGoOutWithTheirLengthAndTheConnectionStaysUsable) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // A byte pattern spread over 3 MiB + 17 bytes, so that a short or misplaced piece would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  write_file(ws_ / "data.bin", bytes);
  morvaine::testing::RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(morvaine::testing::format_request("GET", "/v1/workspace/raw?path=data.bin") +
                     morvaine::testing::format_request("HEAD", "/v1/workspace/raw?path=data.bin") +
                     morvaine::testing::format_request("GET", "/v1/workspace/raw?path=nope")));
  auto whole = c.read_response();
  auto head = c.read_response(/*head=*/true);
  auto missing = c.read_response();
  ASSERT_TRUE(whole && head && missing);
  EXPECT_EQ(whole->status, 200u);
  EXPECT_EQ(whole->header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(whole->header("content-type"), "application/octet-stream");
  EXPECT_TRUE(whole->body == bytes);
  EXPECT_EQ(head->header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(missing->status, 404u);

  // A client that leaves in the middle of a file costs the server nothing.
  for (int i = 0; i < 3; ++i) {
    morvaine::testing::RawConnection leaving("127.0.0.1", port_);
    ASSERT_TRUE(leaving.send(morvaine::testing::format_request("GET", "/v1/workspace/raw?path=data.bin")));
    ASSERT_TRUE(leaving.fill());
  }
  // A later client still gets the whole file.
  morvaine::testing::RawConnection after("127.0.0.1", port_);
  ASSERT_TRUE(after.send(morvaine::testing::format_request("GET", "/v1/workspace/raw?path=data.bin")));
  auto again = after.read_response();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body == bytes);
}

TEST_F(WorkspaceOverTheWire, ACommandWhoseClientLeftIsKilledWithItsGroup) {
  const auto pids = ws_ / "pids";
  {
    morvaine::testing::RawConnection c("127.0.0.1", port_);
    // The shell writes the background sleep's pid and then its own; mv makes pids appear only once
    // both are written.
    const std::string body = R"({"cmd":"sleep 300 & echo $! > pids.tmp; echo $$ >> pids.tmp; mv pids.tmp pids; wait"})";
    ASSERT_TRUE(c.send(morvaine::testing::format_request("POST", "/v1/workspace/exec",
                                                         {{"Content-Type", "application/json"}}, body)));
    // Waits, with the client still connected, until the command has started; the client leaves
    // when the scope ends.
    ASSERT_TRUE(eventually([&] { return fs::exists(pids); }, std::chrono::seconds(60)));
  }
  std::ifstream in(pids);
  int grandchild = 0, shell = 0;
  in >> grandchild >> shell;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(shell, 0);
  // Both the shell and its background child must stop once their client has gone.
  EXPECT_TRUE(eventually([&] { return !is_running(grandchild) && !is_running(shell); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace morvaine::api_gateway
