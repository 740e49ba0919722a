#pragma once
//! Collects what one log target writes while the capture lives.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace morvaine::testing {

//! Lines of one log target as "{level} {message}".
class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<std::string> lines() const;

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::sink> sink_;  //!< a ring buffer of the last lines
};

}  // namespace morvaine::testing
