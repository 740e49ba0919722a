/*
 * Attaches a ring-buffer sink to a named logger for as long as the object lives, so tests can read
 * back what was logged; the destructor removes that sink again.
 */
#include "morvaine/testing/log_capture.hpp"

#include <algorithm>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "morvaine/platform/log.hpp"

namespace morvaine::testing {

LogCapture::LogCapture(std::string_view target)
    : logger_(platform::log::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
  // Each captured line reads as the level name, a space, then the message.
  sink_->set_pattern("%l %v");
  logger_.sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_.sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  // Only the 256 most recent messages are kept; trailing line feeds and carriage returns are
  // stripped from each.
  auto lines = static_cast<spdlog::sinks::ringbuffer_sink_mt&>(*sink_).last_formatted();
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return lines;
}

}  // namespace morvaine::testing
