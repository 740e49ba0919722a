#include "morvaine/platform/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace morvaine::platform::log {
namespace {

struct Registry {
  std::mutex mutex;
  Directives directives;
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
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
    const bool matches = target == prefix || (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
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
    logger->sinks().assign(1, r.sink);
    logger->set_level(r.directives.level_for(name));
  }
}

void init_from_env() {
  const char* filter = std::getenv("MORVAINE_LOG");
  auto directives = parse_directives(filter != nullptr ? filter : "info");
  const char* no_color = std::getenv("NO_COLOR");
  init(directives ? std::move(*directives) : Directives{}, no_color == nullptr || *no_color == '\0');
}

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return *it->second;
  if (!r.sink) r.sink = make_sink(false);
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.directives.level_for(target));
  logger->flush_on(spdlog::level::warn);
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

}  // namespace morvaine::platform::log
