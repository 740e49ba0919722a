#pragma once
//! libcurl, opened when the HTTP client makes its first request rather than by the
//! loader when the process starts. The library and what it depends on (TLS, HTTP/2,
//! Kerberos, LDAP, SSH, ...) are most of the shared objects the daemon would otherwise
//! map and relocate before `main`, and the daemon serves its listener long before it
//! makes an HTTP request, when it makes one at all.
//!
//! The client calls libcurl only through `curl()`, a table of its entry points with
//! libcurl's own signatures, resolved once.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace morvaine::platform::detail {

struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

//! Opens libcurl, resolves every entry point and initialises the library, once per
//! process: later calls, from any thread, return the first call's outcome at once.
//! Nothing when libcurl is ready; otherwise why it is not, with the loader's own text.
//! The first call blocks while the library and its dependencies are mapped (tens of
//! milliseconds on a busy machine): make it off the io threads.
const std::optional<std::string>& load_curl();

//! The entry points. Only after `load_curl` has succeeded.
const CurlApi& curl();

}  // namespace morvaine::platform::detail
