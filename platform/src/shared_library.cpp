/*
 * Loads a shared library on first use, binds each listed entry point to its symbol and runs an
 * optional initialiser. load runs open once through a once_flag and caches its error text. Later
 * calls return the first outcome, and a set_soname made after loading has no effect.
 */
#include "morvaine/platform/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace morvaine::platform {

SharedLibrary::SharedLibrary(std::string display_name, std::string soname, std::vector<EntryPoint> entry_points,
                             Initialise initialise)
    : display_name_(std::move(display_name)),
      entry_points_(std::move(entry_points)),
      initialise_(std::move(initialise)),
      soname_(std::move(soname)) {}

const std::optional<std::string>& SharedLibrary::load() {
  std::call_once(loaded_, [this] { error_ = open(); });
  return error_;
}

void SharedLibrary::set_soname(std::string soname) {
  std::lock_guard lock(soname_mutex_);
  soname_ = std::move(soname);
}

std::optional<std::string> SharedLibrary::open() {
  std::string soname;
  {
    std::lock_guard lock(soname_mutex_);
    soname = soname_;
  }
  // Never closed: see the header.
  void* library = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return display_name_ + " could not be loaded: " + (why != nullptr ? why : soname);
  }
  for (const EntryPoint& entry : entry_points_) {
    // Clears any stale error so that the dlerror call after a failed dlsym reports this lookup.
    dlerror();
    void* address = dlsym(library, entry.symbol());
    if (address == nullptr) {
      const char* why = dlerror();
      return display_name_ + " lacks " + entry.symbol() + ": " + (why != nullptr ? why : "no such symbol");
    }
    // Entry points bound before a missing symbol stay bound.
    entry.assign(address);
  }
  if (initialise_) return initialise_();
  return std::nullopt;
}

}  // namespace morvaine::platform
