#pragma once
//! A shared library that the program opens when it first needs it, rather than one the
//! loader maps before `main`. Every object mapped at start (and every object it depends
//! on) is relocated and initialised before the daemon can listen; libraries that serve
//! one feature (HTTP requests, the keyring) and bring large dependency trees are opened
//! this way instead.
//!
//! The user compiles against the library's headers, keeps a table of the entry points
//! it calls, with the library's own signatures, and names each slot with its symbol:
//!
//!   struct Zlib {
//!     decltype(&::crc32) crc32 = nullptr;
//!     SharedLibrary library{"zlib", "libz.so.1", {{"crc32", crc32}}};
//!   };
//!
//! The library is opened and the table filled once per `SharedLibrary`; the library stays
//! open for the rest of the process (its threads and callbacks may outlive any user).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace morvaine::platform {

//! A symbol and the table slot that receives its address.
class EntryPoint {
 public:
  template <typename F>
    requires std::is_function_v<F>
  EntryPoint(const char* symbol, F*& slot)
      : symbol_(symbol), slot_(&slot), assign_([](void* into, void* address) {
          *static_cast<F**>(into) = reinterpret_cast<F*>(address);
        }) {}

  const char* symbol() const { return symbol_; }
  void assign(void* address) const { assign_(slot_, address); }

 private:
  const char* symbol_;
  void* slot_;
  void (*assign_)(void*, void*);
};

class SharedLibrary {
 public:
  //! Why the library cannot be used, or nothing when it can.
  using Initialise = std::function<std::optional<std::string>()>;

  //! `display_name` names the library in error texts ("libcurl"); `soname` is the file
  //! opened, found by the dynamic loader's usual search. The slots must outlive this
  //! object. `initialise` runs once, after every entry point is resolved.
  SharedLibrary(std::string display_name, std::string soname, std::vector<EntryPoint> entry_points,
                Initialise initialise = {});
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  //! Opens the library, fills every slot and initialises the library, the first time;
  //! later calls, from any thread, return the first call's outcome at once. Nothing
  //! when the slots are ready; otherwise why not, with the loader's own text
  //! ("<name> could not be loaded: ...", "<name> lacks <symbol>: ..."). The first call
  //! blocks while the library and its dependencies are mapped (tens of milliseconds on
  //! a busy machine): make it off the io threads.
  const std::optional<std::string>& load();

  //! Opens `soname` in place of the one given at construction; for tests of a library
  //! that cannot be loaded. Only before the first `load`: the outcome then stays.
  void set_soname(std::string soname);

 private:
  std::optional<std::string> open();

  const std::string display_name_;
  const std::vector<EntryPoint> entry_points_;
  const Initialise initialise_;
  std::mutex soname_mutex_;
  std::string soname_;
  std::once_flag loaded_;
  std::optional<std::string> error_;
};

}  // namespace morvaine::platform
