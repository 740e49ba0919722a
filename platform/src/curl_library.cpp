/*
 * Keeps one process-wide libcurl loader: a table of libcurl entry points and a SharedLibrary that
 * fills each slot by symbol name from the build's soname. load_curl opens the library on first
 * use, resolves the listed symbols into the table and then runs curl_global_init, giving every
 * later caller the same stored outcome. curl hands out the table, which is usable only once that
 * load has succeeded. set_http_library changes the soname the loader opens.
 */
#include "curl_library.hpp"

#include <utility>

#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/shared_library.hpp"

#ifndef MORVAINE_CURL_SONAME
#error "MORVAINE_CURL_SONAME names the libcurl the build links against (set by platform/CMakeLists.txt)"
#endif

namespace morvaine::platform::detail {
namespace {

struct Curl {
  // api is declared before library, so it is constructed first and its slots exist when library is
  // given references to fill them.
  CurlApi api;
  SharedLibrary library{"libcurl",
                        MORVAINE_CURL_SONAME,
                        {
                            {"curl_global_init", api.global_init},
                            {"curl_easy_init", api.easy_init},
                            {"curl_easy_cleanup", api.easy_cleanup},
                            {"curl_easy_setopt", api.easy_setopt},
                            {"curl_easy_getinfo", api.easy_getinfo},
                            {"curl_easy_pause", api.easy_pause},
                            {"curl_easy_strerror", api.easy_strerror},
                            {"curl_multi_init", api.multi_init},
                            {"curl_multi_setopt", api.multi_setopt},
                            {"curl_multi_add_handle", api.multi_add_handle},
                            {"curl_multi_remove_handle", api.multi_remove_handle},
                            {"curl_multi_info_read", api.multi_info_read},
                            {"curl_multi_socket_action", api.multi_socket_action},
                            {"curl_slist_append", api.slist_append},
                            {"curl_slist_free_all", api.slist_free_all},
                            {"curl_url", api.url},
                            {"curl_url_cleanup", api.url_cleanup},
                            {"curl_url_set", api.url_set},
                            {"curl_url_get", api.url_get},
                            {"curl_free", api.free},
                            {"curl_url_strerror", api.url_strerror},
                        },
                        [this]() -> std::optional<std::string> {
                          // Runs once the symbols are resolved, so global_init and easy_strerror
                          // are callable here; a failing code becomes the load's outcome text, the
                          // same text every later load_curl returns.
                          if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
                            return "libcurl could not be initialised: " + std::string(api.easy_strerror(code));
                          }
                          return std::nullopt;
                        }};
};

Curl& library() {
  // Never destroyed, like the library: threads may call through the table until exit.
  static Curl* const curl = new Curl;
  return *curl;
}

}  // namespace

const std::optional<std::string>& load_curl() { return library().library.load(); }

const CurlApi& curl() { return library().api; }

void set_http_library(std::string soname) { library().library.set_soname(std::move(soname)); }

}  // namespace morvaine::platform::detail
