#include "curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include "morvaine/platform/http_client.hpp"

#ifndef MORVAINE_CURL_SONAME
#error "MORVAINE_CURL_SONAME names the libcurl the build links against (set by platform/CMakeLists.txt)"
#endif

namespace morvaine::platform::detail {
namespace {

std::mutex& name_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& library_name() {
  static std::string name = MORVAINE_CURL_SONAME;
  return name;
}

struct Loaded {
  CurlApi api;
  std::optional<std::string> error;
};

template <class F>
bool resolve(void* library, const char* name, F& into, std::string& error) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    const char* why = dlerror();
    error = std::string("libcurl lacks ") + name + ": " + (why != nullptr ? why : "no such symbol");
    return false;
  }
  into = reinterpret_cast<F>(symbol);
  return true;
}

Loaded open_library() {
  Loaded out;
  std::string name;
  {
    std::lock_guard lock(name_mutex());
    name = library_name();
  }
  // Kept open for the life of the process: the engine thread never stops.
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    out.error = "libcurl could not be loaded: " + std::string(why != nullptr ? why : name);
    return out;
  }
  std::string error;
  CurlApi& api = out.api;
  const bool all = resolve(library, "curl_global_init", api.global_init, error) &&
                   resolve(library, "curl_easy_init", api.easy_init, error) &&
                   resolve(library, "curl_easy_cleanup", api.easy_cleanup, error) &&
                   resolve(library, "curl_easy_setopt", api.easy_setopt, error) &&
                   resolve(library, "curl_easy_getinfo", api.easy_getinfo, error) &&
                   resolve(library, "curl_easy_pause", api.easy_pause, error) &&
                   resolve(library, "curl_easy_strerror", api.easy_strerror, error) &&
                   resolve(library, "curl_multi_init", api.multi_init, error) &&
                   resolve(library, "curl_multi_setopt", api.multi_setopt, error) &&
                   resolve(library, "curl_multi_add_handle", api.multi_add_handle, error) &&
                   resolve(library, "curl_multi_remove_handle", api.multi_remove_handle, error) &&
                   resolve(library, "curl_multi_info_read", api.multi_info_read, error) &&
                   resolve(library, "curl_multi_socket_action", api.multi_socket_action, error) &&
                   resolve(library, "curl_slist_append", api.slist_append, error) &&
                   resolve(library, "curl_slist_free_all", api.slist_free_all, error) &&
                   resolve(library, "curl_url", api.url, error) &&
                   resolve(library, "curl_url_cleanup", api.url_cleanup, error) &&
                   resolve(library, "curl_url_set", api.url_set, error) &&
                   resolve(library, "curl_url_strerror", api.url_strerror, error);
  if (!all) {
    out.error = std::move(error);
    return out;
  }
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    out.error = "libcurl could not be initialised: " + std::string(api.easy_strerror(code));
  }
  return out;
}

const Loaded& loaded() {
  static const Loaded library = open_library();
  return library;
}

}  // namespace

const std::optional<std::string>& load_curl() { return loaded().error; }

const CurlApi& curl() { return loaded().api; }

void set_http_library(std::string soname) {
  std::lock_guard lock(name_mutex());
  library_name() = std::move(soname);
}

}  // namespace morvaine::platform::detail
