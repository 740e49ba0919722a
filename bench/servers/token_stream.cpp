// Both ends of bench/token_stream_bench.sh around one daemon process: an
// OpenAI-compatible model that streams `token`s at a set pace, and the IDE's side
// (sessions created over HTTP, followed over their WebSocket streams). The daemon is
// started by this program with the model's address and stopped at the end, so that
// two builds can be run in turn under the same figures.
//
//   token_stream <daemon> cpu <silent> <tokens> <rate>
//       `silent` sessions whose model holds its reply, each with its stream open; then
//       one session streaming `tokens` tokens at `rate` per second, followed by a
//       stream. Prints the daemon's CPU time per token (from its first token frame to
//       its last) and the latency of each token from the model's write to the frame's
//       arrival (median, p99).
//   token_stream <daemon> load <sessions> <rate> <seconds>
//       `sessions` sessions at once, each streaming `rate` tokens per second for
//       `seconds`, each followed by a stream. Prints the daemon's cores busy (CPU time
//       over wall time, once every stream is receiving, until a second before the
//       end) and the token latencies of that window.
//   token_stream <daemon> memory <tokens>
//       A few short sessions, then one that streams `tokens` tokens as fast as the
//       daemon takes them, followed by a stream. Prints the daemon's resident memory
//       kept by that session once it has ended and been saved, the bytes of its event
//       texts (read back over a new stream) and their ratio.
//
// The daemon's CPU time is the sum of its threads' run times (/proc/<pid>/task/*/
// schedstat); its memory is VmRSS. A token's text carries the model's clock at the
// write ("t<ns> ..."): both ends share this process's steady clock. Everything stays on
// 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "token_stream: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------
// The model: POST /v1/chat/completions. The goal of a session says what its first reply
// streams: "bench-stream <tokens> <rate>" (rate 0: as fast as the daemon reads) or
// "bench-hold" (nothing until the daemon goes away). Any later request of the session
// (it carries the first reply as an assistant message) gets the action at once.

constexpr std::string_view kAction = R"({"action":"done","summary":"streamed","intent":"finish"})";

std::string sse_content(std::string_view content) {
  std::string out = R"(data: {"choices":[{"delta":{"content":")";
  out += content;  // no character that JSON escapes
  out += "\"}}]}\n\n";
  return out;
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out += data;
  out += "\r\n";
  return out;
}

std::string token_text() { return "t" + std::to_string(now_ns()) + " of the answer "; }

class Model {
 public:
  explicit Model(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t held() const { return held_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
      if (ec) co_return;
      const std::string& body = parser.get().body();
      const bool stream = body.find("\"stream\":true") != std::string::npos;
      const bool later = body.find("\"role\":\"assistant\"") != std::string::npos;
      if (!stream) {
        const std::string reply = R"({"choices":[{"message":{"role":"assistant","content":")" +
                                  escaped(kAction) + "\"}}]}";
        const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(reply.size()) + "\r\n\r\n" + reply;
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(whole), use_tuple);
        if (wec) co_return;
        continue;
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), use_tuple); wec) co_return;
      if (!later && body.find("bench-hold") != std::string::npos) {
        ++held_;
        // Held until the daemon goes away (it reads nothing more, so this ends when the
        // socket does); the stall guard is far longer than a run.
        char sink[64];
        for (;;) {
          auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
          if (rec) co_return;
        }
      }
      long tokens = 0;
      double rate = 0;
      if (const auto at = body.find("bench-stream "); !later && at != std::string::npos) {
        std::sscanf(body.c_str() + at, "bench-stream %ld %lf", &tokens, &rate);
      }
      if (!co_await stream_tokens(socket, tokens, rate)) co_return;
      const std::string tail = chunk(sse_content(escaped(kAction)) + "data: [DONE]\n\n") + "0\r\n\r\n";
      if (auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(tail), use_tuple); wec) co_return;
    }
  }

  //! One write per token when paced; as fast as the socket takes them otherwise, many
  //! tokens per write.
  static asio::awaitable<bool> stream_tokens(tcp::socket& socket, long tokens, double rate) {
    asio::steady_timer timer(socket.get_executor());
    const auto start = Clock::now();
    std::string batch;
    for (long i = 0; i < tokens; ++i) {
      if (rate > 0) {
        timer.expires_at(start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * i / rate)));
        co_await timer.async_wait(use_tuple);
      }
      batch += chunk(sse_content(token_text()));
      if (rate > 0 || batch.size() > 16384 || i + 1 == tokens) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
        if (ec) co_return false;
        batch.clear();
      }
    }
    co_return true;
  }

  static std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  tcp::acceptor acceptor_;
  std::atomic<std::size_t> held_{0};
};

// ---------------------------------------------------------------------------------
// The daemon process.

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

class Daemon {
 public:
  Daemon(const std::string& executable, std::uint16_t model_port) {
    dir_ = fs::temp_directory_path() / ("token-stream-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "ws");
    port_ = free_port();
    const std::string log = (dir_ / "daemon.log").string();
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                    "HOME=" + (dir_ / "home").string(),
                                    "MORVAINE_STATE_DIR=" + (dir_ / "state").string(),
                                    "MORVAINE_WORKSPACE_ROOT=" + (dir_ / "ws").string(),
                                    "NO_COLOR=1",
                                    "PORT=" + std::to_string(port_),
                                    "VELKOR_MODELS_URL=http://127.0.0.1:" + std::to_string(model_port) + "/v1"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = executable;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, (dir_ / "ws").c_str());
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) fail("cannot start " + exe);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 30000; ++i) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("listening on") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fail("the daemon never listened; see " + log);
  }
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  fs::path session_file(const std::string& id) const { return dir_ / "state" / "sessions" / (id + ".json"); }

  //! Nanoseconds every thread of the daemon has run so far.
  std::int64_t cpu_ns() const {
    std::int64_t total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream in(task.path() / "schedstat");
      std::int64_t ns = 0;
      if (in >> ns) total += ns;
    }
    return total;
  }
  std::int64_t rss_bytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    }
    fail("no VmRSS");
  }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

// ---------------------------------------------------------------------------------
// The IDE's side.

std::string session_body(const std::string& goal) {
  return R"({"goal":")" + goal + R"(","agents":[{"key":"main","name":"coder","role":"engineer","goal":")" + goal +
         R"("}]})";
}

asio::awaitable<std::string> create_session(std::uint16_t port, std::string goal) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  http::request<http::string_body> request(http::verb::post, "/v1/orchestrator/sessions", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = session_body(goal);
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  const auto at = response.body().find("\"session_id\":\"");
  if (response.result_int() != 200 || at == std::string::npos) fail("create: " + response.body());
  co_return response.body().substr(at + 14, 36);
}

//! What one stream saw.
struct Followed {
  std::size_t frames = 0;
  std::size_t bytes = 0;
  std::size_t tokens = 0;
  bool completed = false;
  //! (arrival, latency) of each token, in nanoseconds.
  std::vector<std::pair<std::int64_t, std::int64_t>> latencies;
};

//! Reads a session's stream until `session_completed` or the end. `on_token` is called
//! with the count of tokens so far at each token frame.
asio::awaitable<void> follow(std::uint16_t port, std::string id, std::shared_ptr<Followed> into,
                             std::function<void(std::size_t)> on_token = {},
                             std::shared_ptr<std::atomic<std::size_t>> first_frames = nullptr) {
  Followed& out = *into;
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  ws.read_message_max(64u << 20);
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/v1/orchestrator/sessions/" + id + "/stream",
                              asio::use_awaitable);
  beast::flat_buffer frame;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(frame, use_tuple);
    if (ec) break;
    const std::int64_t arrived = now_ns();
    const auto data = frame.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (out.frames++ == 0 && first_frames) ++*first_frames;
    out.bytes += text.size();
    if (const auto at = text.find(R"("type":"token","text":"t)"); at != std::string_view::npos) {
      const std::int64_t sent = std::atoll(text.data() + at + 24);
      out.latencies.emplace_back(arrived, arrived - sent);
      ++out.tokens;
      if (on_token) on_token(out.tokens);
    } else if (text.find(R"("type":"session_completed")") != std::string_view::npos) {
      out.completed = true;
      break;
    }
    frame.consume(frame.size());
  }
}

//! Runs the client side on its own thread.
class Ide {
 public:
  Ide() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Ide() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  template <class Awaitable>
  auto run(Awaitable a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

void wait_until(const std::function<bool()>& done, const char* what, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) fail(std::string("timed out waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

double percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]);
}

//! Opens `count` sessions whose model holds its reply, each with a stream that has
//! received its first frames.
void open_silent(Ide& ide, Model& model, std::uint16_t port, std::size_t count,
                 std::vector<std::shared_ptr<Followed>>& silent) {
  auto first = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = ide.run(create_session(port, "bench-hold"));
    silent.push_back(std::make_shared<Followed>());
    asio::co_spawn(ide.io(), follow(port, id, silent.back(), {}, first), asio::detached);
  }
  wait_until([&] { return model.held() >= count && first->load() >= count; }, "silent sessions",
             std::chrono::seconds(60));
  // Let what the starts set off settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

int run_cpu(Daemon& daemon, Model& model, Ide& ide, std::size_t silent_count, long tokens, double rate) {
  std::vector<std::shared_ptr<Followed>> silent;
  open_silent(ide, model, daemon.port(), silent_count, silent);
  const std::string id =
      ide.run(create_session(daemon.port(), "bench-stream " + std::to_string(tokens) + " " + std::to_string(rate)));
  auto streamed = std::make_shared<Followed>();
  const Followed& followed = *streamed;
  std::int64_t cpu_first = 0, cpu_last = 0;
  ide.run(follow(daemon.port(), id, streamed, [&](std::size_t n) {
    if (n == 1) cpu_first = daemon.cpu_ns();
    if (n == static_cast<std::size_t>(tokens)) cpu_last = daemon.cpu_ns();
  }));
  if (!followed.completed || followed.tokens != static_cast<std::size_t>(tokens)) fail("incomplete stream");
  for (const auto& s : silent) {
    if (s->tokens != 0) fail("a silent stream received tokens");
  }
  std::vector<std::int64_t> latencies;
  for (const auto& [at, ns] : followed.latencies) latencies.push_back(ns);
  std::printf("cpu_us_per_token %.2f latency_median_ms %.3f latency_p99_ms %.3f\n",
              static_cast<double>(cpu_last - cpu_first) / 1e3 / static_cast<double>(tokens - 1),
              percentile(latencies, 0.5) / 1e6, percentile(latencies, 0.99) / 1e6);
  return 0;
}

int run_load(Daemon& daemon, Ide& ide, std::size_t sessions, double rate, double seconds) {
  const long tokens = static_cast<long>(rate * seconds);
  std::vector<std::shared_ptr<Followed>> followed;
  std::atomic<std::size_t> receiving{0}, done{0};
  for (std::size_t i = 0; i < sessions; ++i) {
    const std::string id =
        ide.run(create_session(daemon.port(), "bench-stream " + std::to_string(tokens) + " " + std::to_string(rate)));
    followed.push_back(std::make_shared<Followed>());
    asio::co_spawn(
        ide.io(),
        [&, id, f = followed.back()]() -> asio::awaitable<void> {
          co_await follow(daemon.port(), id, f, [&](std::size_t n) {
            if (n == 1) ++receiving;
          });
          ++done;
        },
        asio::detached);
  }
  wait_until([&] { return receiving.load() == sessions; }, "every stream's first token", std::chrono::seconds(60));
  const std::int64_t t0 = now_ns(), cpu0 = daemon.cpu_ns();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(1.0, seconds - 2.0)));
  const std::int64_t t1 = now_ns(), cpu1 = daemon.cpu_ns();
  wait_until([&] { return done.load() == sessions; }, "every session's end", std::chrono::seconds(120));
  std::vector<std::int64_t> latencies;
  std::size_t total = 0;
  for (const auto& f : followed) {
    if (!f->completed || f->tokens != static_cast<std::size_t>(tokens)) fail("incomplete stream");
    total += f->tokens;
    for (const auto& [at, ns] : f->latencies) {
      if (at >= t0 && at <= t1) latencies.push_back(ns);
    }
  }
  std::printf("cores %.3f cpu_us_per_token %.2f latency_median_ms %.3f latency_p99_ms %.3f\n",
              static_cast<double>(cpu1 - cpu0) / static_cast<double>(t1 - t0),
              static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(latencies.size()),
              percentile(latencies, 0.5) / 1e6, percentile(latencies, 0.99) / 1e6);
  return 0;
}

int run_memory(Daemon& daemon, Ide& ide, long tokens) {
  auto one_session = [&](long count) {
    const std::string id = ide.run(create_session(daemon.port(), "bench-stream " + std::to_string(count) + " 0"));
    auto followed = std::make_shared<Followed>();
    ide.run(follow(daemon.port(), id, followed));
    if (!followed->completed || followed->tokens != static_cast<std::size_t>(count)) fail("incomplete stream");
    // Saved after `session_completed`.
    wait_until([&] { return fs::exists(daemon.session_file(id)); }, "the session file", std::chrono::seconds(60));
    return id;
  };
  for (int i = 0; i < 3; ++i) one_session(1000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::int64_t before = daemon.rss_bytes();
  const std::string id = one_session(tokens);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::int64_t after = daemon.rss_bytes();
  auto replayed = std::make_shared<Followed>();
  const Followed& replay = *replayed;
  ide.run(follow(daemon.port(), id, replayed));
  if (!replay.completed) fail("incomplete replay");
  std::printf("kept_bytes %lld text_bytes %zu events %zu kept_per_text %.3f\n", static_cast<long long>(after - before),
              replay.bytes, replay.frames, static_cast<double>(after - before) / static_cast<double>(replay.bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <daemon> cpu <silent> <tokens> <rate> | load <sessions> <rate> <seconds> | memory "
                 "<tokens>\n",
                 argv[0]);
    return 2;
  }
  asio::io_context model_io;
  Model model(model_io);
  auto model_guard = asio::make_work_guard(model_io);
  std::thread model_thread([&] { model_io.run(); });
  int rc = 2;
  {
    Daemon daemon(argv[1], model.port());
    Ide ide;
    const std::string_view mode = argv[2];
    if (mode == "cpu" && argc == 6) {
      rc = run_cpu(daemon, model, ide, std::strtoul(argv[3], nullptr, 10), std::atol(argv[4]), std::atof(argv[5]));
    } else if (mode == "load" && argc == 6) {
      rc = run_load(daemon, ide, std::strtoul(argv[3], nullptr, 10), std::atof(argv[4]), std::atof(argv[5]));
    } else if (mode == "memory" && argc == 4) {
      rc = run_memory(daemon, ide, std::atol(argv[3]));
    } else {
      std::fprintf(stderr, "token_stream: unknown mode or arguments\n");
    }
  }
  model_io.stop();
  model_thread.join();
  return rc;
}
