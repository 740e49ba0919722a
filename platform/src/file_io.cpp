#include "morvaine/platform/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvaine::platform {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string os_error_text(int error) { return errno_text(error) + " (os error " + std::to_string(error) + ")"; }

}  // namespace morvaine::platform
