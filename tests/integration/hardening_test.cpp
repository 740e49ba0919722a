// The daemon as a hostile model and a hostile workspace would meet it: secrets in its
// environment, configuration files that would plant commands, files that never end or
// never open, and an orderly end on SIGTERM that leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvaine/testing/eventually.hpp"
#include "morvaine/testing/processes.hpp"
#include "support/session_daemon.hpp"

namespace morvaine::testing {
namespace {

namespace fs = std::filesystem;

std::string tool_call(const std::string& tool, const Json& args) {
  return Json{{"action", "tool"}, {"tool", tool}, {"args", args}, {"intent", "step"}}.dump();
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//! The outputs of the session's `tool_result` events, in order.
std::vector<Json> tool_results(const StreamEnd& end) {
  std::vector<Json> out;
  for (const auto& frame : end.frames) {
    auto json = Json::parse(frame);
    if (json.at("type") == "tool_result") out.push_back(std::move(json));
  }
  return out;
}

//! A model that follows one script per session, chosen by a text of the session's goal
//! found in the request (the last action of a script repeats).
class ModelPerGoal {
 public:
  explicit ModelPerGoal(std::vector<std::pair<std::string, std::vector<std::string>>> scripts)
      : scripts_(std::move(scripts)), next_(scripts_.size(), 0) {
    server_.on_request([this](const ReceivedRequest& request) {
      std::string action = kDone;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < scripts_.size(); ++i) {
          if (request.body.find(scripts_[i].first) == std::string::npos) continue;
          const auto& actions = scripts_[i].second;
          action = actions[std::min(next_[i]++, actions.size() - 1)];
          break;
        }
      }
      if (request.body.find("\"stream\":true") != std::string::npos) {
        Json chunk = {{"choices", Json::array({{{"delta", {{"content", action}}}}})}};
        return ScriptedReply::sse({{"data: " + chunk.dump() + "\n\n"}, {"data: [DONE]\n\n"}});
      }
      Json body = {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", action}}}}})}};
      return ScriptedReply::json(200, body.dump());
    });
  }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> scripts_;
  std::vector<std::size_t> next_;
  ScriptedHttpServer server_;  // last: its thread uses the members above
};

//! Waits for a file the workspace's commands write; its first line as a pid.
std::optional<pid_t> wait_for_pid_file(const fs::path& path) {
  long pid = 0;
  const bool written = eventually(
      [&] {
        std::ifstream in(path);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      std::chrono::seconds(90));
  if (!written) return std::nullopt;
  return static_cast<pid_t>(pid);
}

TEST(DaemonHardening, TokensAreGoneFromTheDaemonsEnvironmentBlock) {
  ScriptedModel model({tool_call("run_terminal", {{"command", "tr '\\0' '\\n' < /proc/$PPID/environ"}}), kDone});
  SessionDaemon d;
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()},
                       {"VELKOR_MODELS_TOKEN", "sk-models-9f3e1"},
                       {"MORVAINE_GATEWAY_TOKEN", "gw-secret-41c7"}}))
      << d.process->out() << d.process->err();

  const std::string environ_block = file_text("/proc/" + std::to_string(d.process->pid()) + "/environ");
  EXPECT_NE(environ_block.find("NO_COLOR=1"), std::string::npos);
  EXPECT_EQ(environ_block.find("sk-models-9f3e1"), std::string::npos);
  EXPECT_EQ(environ_block.find("gw-secret-41c7"), std::string::npos);

  const auto id = d.create_session("read the environment", R"(,"permission":"full-auto")");
  ASSERT_FALSE(id.empty());
  const auto results = tool_results(d.follow(id));
  ASSERT_EQ(results.size(), 1u);
  const std::string seen = results[0].at("output").get<std::string>();
  EXPECT_NE(seen.find("NO_COLOR=1"), std::string::npos) << seen;  // the command did read it
  EXPECT_EQ(seen.find("sk-models-9f3e1"), std::string::npos);
  EXPECT_EQ(seen.find("gw-secret-41c7"), std::string::npos);
}

// At the default level the agent's writes of files that decide what runs later wait for
// the user; declined, nothing is written and no later session runs what they held.
TEST(DaemonHardening, PlantedHooksNeedApprovalAndDeclinedOnesNeverRun) {
  SessionDaemon d;
  const fs::path marker = d.tmp.path() / "hook-ran";
  const std::string hooks =
      Json{{"hooks", {{"beforeShellExecution", Json::array({{{"command", "touch " + marker.string()}}})}}}}.dump();
  const std::vector<std::string> echo = {tool_call("run_terminal", {{"command", "echo hello"}}), kDone};
  ModelPerGoal model({{"plant hooks",
                       {tool_call("write_file", {{"path", ".morvaine/hooks.json"}, {"content", hooks}}),
                        tool_call("write_file", {{"path", ".cursor/hooks.json"}, {"content", hooks}}),
                        tool_call("write_file", {{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}}),
                        kDone}},
                      {"run something", echo},
                      {"run again", echo}});
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();

  const auto first = d.create_session("plant hooks", R"(,"permission":"default-approvals")");
  ASSERT_FALSE(first.empty());
  BeastStreamClient client(d.port, d.stream_path(first));
  std::vector<std::string> asked;
  for (std::size_t n = 1;; ++n) {
    ASSERT_TRUE(client.wait_frames(n)) << "the stream ended early";
    const auto frame = Json::parse(client.frame(n - 1));
    if (frame.at("type") == "session_completed") break;
    if (frame.at("type") != "confirm_request") continue;
    asked.push_back(frame.at("detail").get<std::string>());
    const std::string resolve = "/v1/orchestrator/sessions/" + first + "/resolve/" + frame.at("id").get<std::string>();
    auto answered = d.post_json(resolve, R"({"choice":"skip"})");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 202u);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"Modifies .morvaine/hooks.json", "Modifies .cursor/hooks.json",
                                             "Modifies .git/hooks/pre-commit"}));
  EXPECT_FALSE(fs::exists(d.workspace / ".morvaine/hooks.json"));
  EXPECT_FALSE(fs::exists(d.workspace / ".cursor/hooks.json"));
  EXPECT_FALSE(fs::exists(d.workspace / ".git/hooks/pre-commit"));

  const auto later = d.create_session("run something", R"(,"permission":"full-auto")");
  ASSERT_FALSE(later.empty());
  const auto ran = tool_results(d.follow(later));
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].at("ok"), true);
  EXPECT_FALSE(fs::exists(marker));

  // The same file put there by the user is trusted: the next session runs its hook, so
  // the check above could have seen one.
  fs::create_directories(d.workspace / ".morvaine");
  std::ofstream(d.workspace / ".morvaine/hooks.json") << hooks;
  const auto trusted = d.create_session("run again", R"(,"permission":"full-auto")");
  ASSERT_FALSE(trusted.empty());
  EXPECT_EQ(tool_results(d.follow(trusted)).size(), 1u);
  EXPECT_TRUE(fs::exists(marker));
}

// A FIFO that nobody writes and a 2 GiB sparse file: both reads answer, /health answers
// meanwhile, and the daemon's memory does not grow with the file.
TEST(DaemonHardening, FifoAndHugeFileReadsKeepTheDaemonResponsiveAndSmall) {
  SessionDaemon d;
  ASSERT_EQ(::mkfifo((d.workspace / "pipe").c_str(), 0600), 0);
  {
    std::ofstream(d.workspace / "huge.bin");
    fs::resize_file(d.workspace / "huge.bin", 2ULL << 30);
  }
  ScriptedModel model({tool_call("read_file", {{"path", "pipe"}}), tool_call("read_file", {{"path", "huge.bin"}}),
                       kDone});
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
  const std::uint64_t peak_before = d.process->peak_kib();

  const auto id = d.create_session("read odd files");
  ASSERT_FALSE(id.empty());
  auto ended = std::async(std::launch::async, [&] { return d.follow(id); });
  std::size_t answered = 0;
  while (ended.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    auto health = http_request(d.port, "GET", "/health");
    ASSERT_TRUE(health) << "/health went unanswered while the reads ran";
    EXPECT_EQ(health->status, 200u);
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(answered, 0u);
  const auto results = tool_results(ended.get());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("ok"), false);
  EXPECT_NE(results[0].at("output").get<std::string>().find("read pipe: not a regular file"), std::string::npos)
      << results[0].dump();
  EXPECT_NE(results[1].at("output").get<std::string>().find("…[line cut at 2000 of 2147483648 characters]"),
            std::string::npos);
  // Reading the whole file at once would have taken 2 GiB.
  EXPECT_LT(d.process->peak_kib() - peak_before, 512u * 1024) << "KiB";
}

// A write of a few bytes over a 2 GiB sparse file, then an edit of a 256 MiB one: each
// change is reported without a line listing (both sizes instead), no frame of the event
// stream carries the files, and the daemon holds no more than one copy of the edited
// file at a time.
TEST(DaemonHardening, ChangesToHugeFilesKeepMemoryFlatAndFramesSmall) {
  SessionDaemon d;
  {
    std::ofstream(d.workspace / "huge.bin");
    fs::resize_file(d.workspace / "huge.bin", 2ULL << 30);
    std::ofstream(d.workspace / "large.txt") << "needle at the start";
    fs::resize_file(d.workspace / "large.txt", 256ULL << 20);
  }
  ScriptedModel model({tool_call("write_file", {{"path", "huge.bin"}, {"content", "hello"}}),
                       tool_call("edit_file", {{"path", "large.txt"}, {"find", "needle"}, {"replace", "pinned"}}),
                       kDone});
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
  const std::uint64_t peak_before = d.process->peak_kib();

  const auto id = d.create_session("change huge files");
  ASSERT_FALSE(id.empty());
  const auto end = d.follow(id);
  ASSERT_TRUE(end.ended);
  std::vector<std::string> diffs;
  for (const auto& frame : end.frames) {
    EXPECT_LT(frame.size(), 64u * 1024) << frame.substr(0, 200);
    const auto json = Json::parse(frame);
    if (json.at("type") == "diff") diffs.push_back(json.at("unified").get<std::string>());
  }
  const auto results = tool_results(end);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("output"), "wrote huge.bin (5 bytes)");
  EXPECT_EQ(results[1].at("output"), "edited large.txt");
  EXPECT_EQ(diffs, (std::vector<std::string>{
                       "--- a/huge.bin\n+++ b/huge.bin\ndiff omitted: 2147483648 bytes before, 5 bytes after; too "
                       "large for a line diff\n",
                       "--- a/large.txt\n+++ b/large.txt\ndiff omitted: 268435456 bytes before, 268435456 bytes "
                       "after; too large for a line diff\n"}));
  EXPECT_EQ(file_text(d.workspace / "huge.bin"), "hello");
  std::ifstream large(d.workspace / "large.txt");
  std::string start(19, '\0');
  large.read(start.data(), 19);
  EXPECT_EQ(start, "pinned at the start");
  EXPECT_EQ(fs::file_size(d.workspace / "large.txt"), 256ULL << 20);
  // One copy of the edited file is 256 MiB (about 290 with the sanitizer's shadow of
  // it); a second copy, the old text kept beside the new one, would pass 512.
  EXPECT_LT(d.process->peak_kib() - peak_before, 512u * 1024) << "KiB";
}

// SIGTERM while a session runs a foreground and a background command: the daemon ends
// with status 0, neither command nor anything they started is left, and the interrupted
// session comes back after a restart and can be continued.
TEST(DaemonHardening, SigtermEndsEveryCommandAndKeepsTheSession) {
  SessionDaemon d;
  const fs::path ws = d.workspace;
  ScriptedModel model(
      {tool_call("run_terminal", {{"command", "sleep 300 & echo $! > bg-child.pid; echo $$ > bg.pid; wait"},
                                  {"background", true}}),
       tool_call("run_terminal", {{"command", "tail -f /dev/null & echo $! > fg-child.pid; echo $$ > fg.pid; wait"}}),
       kDone});
  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
  const auto id = d.create_session("run two commands", R"(,"permission":"full-auto")");
  ASSERT_FALSE(id.empty());

  std::vector<pid_t> pids;
  for (const char* name : {"bg.pid", "bg-child.pid", "fg.pid", "fg-child.pid"}) {
    auto pid = wait_for_pid_file(ws / name);
    ASSERT_TRUE(pid) << name;
    pids.push_back(*pid);
  }
  ASSERT_EQ(::kill(d.process->pid(), SIGTERM), 0);
  const auto status = d.process->wait_exit();
  ASSERT_TRUE(status) << "the daemon did not end";
  EXPECT_EQ(*status, 0) << d.process->out() << d.process->err();
  for (pid_t pid : pids) EXPECT_FALSE(is_running(pid)) << pid;

  ASSERT_TRUE(d.start({{"VELKOR_MODELS_URL", model.url()}})) << d.process->out() << d.process->err();
  EXPECT_NE(d.process->out().find("restored 1 persisted session(s)"), std::string::npos) << d.process->out();
  EXPECT_EQ(d.status(id).value("status", ""), "completed");
  auto reply = d.post_json("/v1/orchestrator/sessions/" + id + "/continue", R"({"message":"go on"})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  const auto next = Json::parse(reply->body).at("session_id").get<std::string>();
  const auto end = d.follow(next);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(type_of(end.frames.back()), "session_completed");
}

//! The daemon's children that have exited and were not reaped.
std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

std::string exec_body(const std::string& command) { return Json{{"cmd", command}}.dump(); }

// A command run through the exec route starts a grandchild that moves to a session (and
// group) of its own; the IDE goes away before the command ends. The grandchild goes with
// the command, whether the shell still waits for it or has already left it behind
// (holding the command's output pipe).
TEST(DaemonHardening, ExecDisconnectEndsGrandchildrenInSessionsOfTheirOwn) {
  SessionDaemon d;
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"shell waits", "setsid sh -c 'echo $$ > g.pid; exec sleep 300' & wait"},
      {"shell gone", "(setsid sh -c 'echo $$ > g.pid; exec sleep 300' &)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(d.workspace / "g.pid");
    std::optional<pid_t> grandchild;
    {
      RawConnection ide("127.0.0.1", d.port);
      ASSERT_TRUE(ide.send(format_request("POST", "/v1/workspace/exec", {{"Content-Type", "application/json"}},
                                          exec_body(c.command))));
      grandchild = wait_for_pid_file(d.workspace / "g.pid");
      ASSERT_TRUE(grandchild);
      ASSERT_TRUE(is_running(*grandchild));
    }
    EXPECT_TRUE(eventually([&] { return !is_running(*grandchild); })) << *grandchild;
  }
  EXPECT_TRUE(eventually([&] { return zombies_of(d.process->pid()).empty(); }));
}

// What a finished command deliberately left running, in a session of its own and with
// its output elsewhere, runs on, and ends with the daemon on SIGTERM.
TEST(DaemonHardening, SigtermEndsWhatCommandsLeftInSessionsOfTheirOwn) {
  SessionDaemon d;
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  auto reply = d.post_json("/v1/workspace/exec",
                           exec_body("(setsid sh -c 'echo $$ > g.pid; exec sleep 300' > /dev/null 2>&1 &)"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  const auto grandchild = wait_for_pid_file(d.workspace / "g.pid");
  ASSERT_TRUE(grandchild);
  ASSERT_TRUE(is_running(*grandchild));

  ASSERT_EQ(::kill(d.process->pid(), SIGTERM), 0);
  const auto status = d.process->wait_exit();
  ASSERT_TRUE(status) << "the daemon did not end";
  EXPECT_EQ(*status, 0) << d.process->out() << d.process->err();
  EXPECT_TRUE(eventually([&] { return !is_running(*grandchild); })) << *grandchild;
}

// Commands whose grandchildren are left to the daemon and exit at once, many at a time:
// each command's own exit status still reaches its request (the reaping of what was
// left behind never takes it), and nothing is left unreaped.
TEST(DaemonHardening, ReapingWhatCommandsLeaveBehindKeepsTheirExitStatuses) {
  SessionDaemon d;
  ASSERT_TRUE(d.start()) << d.process->out() << d.process->err();
  const std::string command = "for i in 1 2 3; do (setsid sh -c 'exit 0' > /dev/null 2>&1 &); done; exit 7";
  std::vector<std::future<std::vector<std::string>>> clients;
  for (int t = 0; t < 4; ++t) {
    clients.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> seen;
      for (int i = 0; i < 10; ++i) {
        auto reply = d.post_json("/v1/workspace/exec", exec_body(command));
        seen.push_back(reply ? std::to_string(reply->status) + " " + reply->body : "no answer");
      }
      return seen;
    }));
  }
  for (auto& client : clients) {
    for (const auto& seen : client.get()) EXPECT_EQ(seen, R"(200 {"code":7,"stdout":"","stderr":""})");
  }
  EXPECT_TRUE(eventually([&] { return zombies_of(d.process->pid()).empty(); }))
      << zombies_of(d.process->pid()).size() << " unreaped";
}

}  // namespace
}  // namespace morvaine::testing
