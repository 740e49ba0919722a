/*
 * Keeps named loggers in one process-wide registry guarded by a mutex, all writing to a single
 * shared standard-output sink whose lines carry a UTC timestamp, level and logger name. Each
 * logger's level comes from directives parsed from text such as "info,net=debug": a bare level
 * sets the fallback and the longest matching target prefix wins. init swaps in a new sink and
 * reapplies levels to loggers already handed out, while get creates loggers on demand, before or
 * after init. Every logger escapes control characters and malformed UTF-8 before anything reaches
 * the sink.
 */
#include "morvaine/platform/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "morvaine/platform/text.hpp"

namespace morvaine::platform::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

//! A logger whose every message reaches its sinks with control characters escaped.
class EscapingLogger final : public spdlog::logger {
 public:
  EscapingLogger(std::string name, spdlog::sink_ptr sink) : spdlog::logger(std::move(name), std::move(sink)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // Messages with nothing to escape go straight through without a copy; otherwise a copy of the
    // message points at the escaped text, which lives until the sink call returns.
    if (!needs_escaping(payload)) {
      spdlog::logger::sink_it_(msg);
      return;
    }
    const std::string escaped = escape_controls(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    spdlog::logger::sink_it_(copy);
  }
};

struct Registry {
  std::mutex mutex;
  Directives directives;
  spdlog::sink_ptr sink;
  // The transparent comparator lets get look a logger up by string_view without building a string
  // first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // C++ initialises this once even under concurrent first calls, so loggers can be fetched before
  // init runs.
  static Registry r;
  return r;
}

spdlog::sink_ptr make_sink(bool color) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
  return sink;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  // Matching is ASCII case-insensitive, so "WARN" gives warn; "error" maps to spdlog's err, and
  // words such as "warning" or "critical" are not levels.
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [name, level] : kLevels) {
    if (word.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) same = false;
    }
    if (same) return level;
  }
  return std::nullopt;
}

// Only spaces and tabs are trimmed.
std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

spdlog::level::level_enum Directives::level_for(std::string_view target) const {
  std::size_t best = 0;
  auto level = fallback;
  for (const auto& [prefix, lvl] : targets) {
    // A prefix matches the whole target or a leading part ending at a "::" boundary, so "net"
    // matches "net::http" but not "network".
    const bool matches = target == prefix || (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
    // The longest match wins, and on equal length the later directive: with net=debug and
    // net::http=warn, "net::http::client" gets warn; an unmatched target keeps the fallback.
    if (matches && prefix.size() >= best) {
      best = prefix.size();
      level = lvl;
    }
  }
  return level;
}

std::optional<Directives> parse_directives(std::string_view text) {
  Directives d;
  text = strip(text);
  if (text.empty()) return d;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = strip(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        d.fallback = *lvl;
        continue;
      }
      // A bare target enables everything for it.
      if (item.find_first_of(" \t=") != std::string_view::npos) return std::nullopt;
      d.targets.emplace_back(std::string(item), spdlog::level::trace);
      continue;
    }
    const auto target = strip(item.substr(0, eq));
    const auto lvl = parse_level(strip(item.substr(eq + 1)));
    // Spaces around '=' are allowed ("net = debug"), but an empty target, a target with inner
    // whitespace or an unknown level rejects the whole text, not just the item.
    if (target.empty() || target.find_first_of(" \t") != std::string_view::npos || !lvl) return std::nullopt;
    d.targets.emplace_back(std::string(target), *lvl);
  }
  return d;
}

void init(Directives directives, bool color) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.directives = std::move(directives);
  r.sink = make_sink(color);
  for (auto& [name, logger] : r.loggers) {
    // Each existing logger drops its sinks for the new one, so loggers fetched before init also
    // follow its color choice and levels.
    logger->sinks().assign(1, r.sink);
    logger->set_level(r.directives.level_for(name));
  }
}

void init_from_env() {
  const char* filter = std::getenv("MORVAINE_LOG");
  // An unset variable means "info"; text that does not parse falls back to default directives
  // rather than failing.
  auto directives = parse_directives(filter != nullptr ? filter : "info");
  const char* no_color = std::getenv("NO_COLOR");
  init(directives ? std::move(*directives) : Directives{}, no_color == nullptr || *no_color == '\0');
}

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  // Before init the first logger creates a colorless sink; init later replaces it on every logger.
  if (!r.sink) r.sink = make_sink(false);
  auto logger = std::make_shared<EscapingLogger>(std::string(target), r.sink);
  logger->set_level(r.directives.level_for(target));
  // Warnings and errors are flushed at once instead of waiting in the sink's buffer.
  logger->flush_on(spdlog::level::warn);
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

bool needs_escaping(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) {
      // Multi-byte text needs a closer look; most log lines are plain ASCII.
      if (c < 0x80) return true;
      // A byte of 0x80 or above may begin valid UTF-8 that is kept as is, so only a full escape
      // pass can tell; plain ASCII lines never pay for it.
      return escape_controls(text) != text;
    }
  }
  return false;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape_code = [&out](unsigned code) {
    out += "\\u00";
    out.push_back(kHex[(code >> 4) & 0xf]);
    out.push_back(kHex[code & 0xf]);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            escape_code(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t next = i;
    const char32_t decoded = decode_utf8(text, next);
    const std::string_view sequence = text.substr(i, next - i);
    // A sequence that decodes to the replacement character without being U+FFFD's own encoding is
    // malformed, and each of its bytes is shown as \xHH, so a lone 0xff becomes "\xff".
    if (decoded == kReplacementChar && sequence != "\xEF\xBF\xBD") {
      for (unsigned char b : sequence) {
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
      }
    } else if (decoded >= 0x80 && decoded <= 0x9f) {
      escape_code(static_cast<unsigned>(decoded));
    } else {
      out.append(sequence);
    }
    i = next;
  }
  return out;
}

}  // namespace morvaine::platform::log
