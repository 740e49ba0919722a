#include "morvaine/testing/keyring_session.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "morvaine/testing/run_sync.hpp"

namespace morvaine::testing {

void KeyringSession::ensure() { static KeyringSession session; }

KeyringSession::KeyringSession() {
  platform::SpawnOptions options;
  options.program = "dbus-run-session";
  // Everything the bus starts (it may start the keyring daemon a second time to
  // serve the Secret Service) keeps its files in the scratch folder, never in the
  // user's own keyrings.
  auto env = platform::child_environment();
  const std::string root = dir_.path().string();
  for (const auto& [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                  {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
    std::filesystem::create_directories(dir_.path() / sub);
    env.push_back(std::string(name) + "=" + root + "/" + sub);
  }
  std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
  options.env = std::move(env);
  // The script prints the bus address once the keyring is unlocked and serves as the
  // default one, then waits for its standard input to close; the bus and the keyring
  // end with it. Daemons started by the bus write to the same output: the address
  // line is marked.
  options.args = {"--", "sh", "-c",
                  "printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1\n"
                  "n=0\n"
                  "until gdbus call --session --dest org.freedesktop.secrets --object-path "
                  "/org/freedesktop/secrets/collection/login --method org.freedesktop.DBus.Properties.Get "
                  "org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q false && "
                  "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                  "--method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection/login; do\n"
                  "  n=$((n + 1)); [ $n -lt 600 ] || exit 1; sleep 0.05\n"
                  "done\n"
                  "echo \"bus=$DBUS_SESSION_BUS_ADDRESS\"\n"
                  "exec cat >/dev/null"};
  options.stdin_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::ChildProcess::spawn(io_.get_executor(), options);
  if (!child) throw std::runtime_error("cannot start dbus-run-session: " + child.error().message());
  child_.emplace(std::move(*child));
  auto read_address = [](platform::PipeReader& out) -> boost::asio::awaitable<std::string> {
    while (auto line = co_await out.read_line(65536)) {
      if (line->starts_with("bus=")) co_return line->substr(4);
    }
    co_return std::string();
  };
  const std::string address = run_sync(io_, read_address(child_->stdout_pipe()));
  if (address.empty()) throw std::runtime_error("the test keyring did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

KeyringSession::~KeyringSession() {
  // Closing the script's input ends it, then the bus, then the keyring daemon.
  child_->stdin_pipe().close();
  auto wait = [](platform::ChildProcess& child) -> boost::asio::awaitable<void> { co_await child.wait(); };
  run_sync(io_, wait(*child_));
}

}  // namespace morvaine::testing
