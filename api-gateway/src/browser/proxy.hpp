#pragma once
//! GET /v1/browser/proxy: a web page fetched for the IDE's preview pane. HTML gets a base
//! element and the capture script; other content passes through with its status and
//! type. Hosts that reach the cloud metadata service, link-local IPv4 addresses and the
//! unspecified address are refused, by name and by the addresses every hop resolves to
//! (proxy or not); loopback and private addresses stay allowed.
//!
//! Any web page can point an image at this route, so it is bounded: a few fetches at
//! once (the rest are answered 503 at once), and one budget for the bytes that all of
//! them hold, from the upstream body until the answer has been written out.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/path_router.hpp"

namespace morvaine::api_gateway {

struct ProxyOptions {
  //! From the first connection until the last body byte, redirects included.
  std::chrono::milliseconds total_timeout{20000};
  int max_redirects = 10;
  //! The most the proxy holds of one upstream body.
  std::size_t body_limit = 64 * 1024 * 1024;
  //! Fetches at once; one more is answered 503.
  std::size_t max_fetches = 4;
  //! The bytes all fetches together may hold: upstream bodies, the pages built from
  //! them, and answers not yet written out. A fetch that would pass it is answered 503.
  std::size_t held_limit = 128 * 1024 * 1024;
};

Handler browser_proxy(ProxyOptions options = {});

//! The deny rules on a host as the URL parser serialised it (ASCII case ignored).
bool is_denied_proxy_host(std::string_view host);
//! The page with `<base href="…">` and the capture script right after its first
//! "<head>" (any case), or in front of everything when it has none.
std::string inject_capture(std::string_view page, std::string_view base_href);
//! The upstream content type as sent, or "text/html" when it is absent or holds a byte
//! that is neither visible ASCII, a space nor a tab.
std::string upstream_content_type(std::optional<std::string_view> header);

}  // namespace morvaine::api_gateway
