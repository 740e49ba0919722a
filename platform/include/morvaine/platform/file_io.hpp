#pragma once
//! Small POSIX file helpers shared by everything that writes files itself.

#include <string>
#include <string_view>

namespace morvaine::platform {

//! Writes all of `data` to `fd`, going on after short and interrupted writes. False on
//! the first error, with `errno` telling which.
bool write_all(int fd, std::string_view data);

//! The system's text for an errno value ("No such file or directory").
std::string errno_text(int error);
//! The form the daemon's routes show a failed file or process operation in:
//! "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace morvaine::platform
