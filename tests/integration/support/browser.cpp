/*
 * Runs a node script from the support folder as a child process and percent-encodes text for query
 * values. The script path and the MORVAINE_PEERS directory come from MORVAINE_INTEGRATION_DIR, and
 * the caller's entries are appended after the inherited environment.
 */
#include "support/browser.hpp"

#include <stdexcept>

#include "morvaine/platform/process.hpp"
#include "morvaine/testing/run_sync.hpp"

namespace morvaine::testing {

std::string run_browser_script(std::string_view script, std::vector<std::string> env) {
  platform::SpawnOptions options;
  options.program = "node";
  options.args = {std::string(MORVAINE_INTEGRATION_DIR) + "/support/" + std::string(script)};
  auto all = platform::child_environment();
  all.push_back("MORVAINE_PEERS=" + std::string(MORVAINE_INTEGRATION_DIR) + "/../peers");
  for (auto& e : env) all.push_back(std::move(e));
  options.env = std::move(all);
  platform::RunLimits limits;
  limits.time_limit = std::chrono::seconds(150);
  // run_sync blocks until the child ends or hits the 150-second limit. An error, a time-out, a
  // missing status or an unsuccessful exit all throw, carrying the script's stderr.
  auto result = run_sync(platform::run_process(options, "", limits));
  if (result.error || result.timed_out || !result.status || !result.status->success()) {
    throw std::runtime_error("browser script failed: " + result.stderr_text);
  }
  return result.stdout_text;
}

std::string query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      // High nibble first, then the low one: a space (0x20) becomes "%20" and 'é' in UTF-8 becomes
      // "%C3%A9".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace morvaine::testing
