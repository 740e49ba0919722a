#pragma once
//! Web addresses as browsers read them: the URL Standard's parser and serialiser for the
//! http and https schemes.
//!
//! What the daemon fetches on behalf of a page must name the same host and path that a
//! browser would: the host is lower-cased and converted to ASCII (IDNA), an IPv4 host
//! written in another notation ("0", "0x7f.1", "2130706433") becomes dotted decimal, an
//! IPv6 host is written in its canonical compressed form, "." and ".." path segments are
//! resolved, a default port is dropped, and characters that may not appear raw are
//! percent-encoded (quotation marks and angle brackets among them, so the serialisation
//! can sit inside an HTML attribute).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvaine::platform {

//! Escapes every byte as "%XX" (upper-case hexadecimal digits) except ASCII letters,
//! digits, "-", ".", "_", "~" and the characters of `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = {});

//! Decodes "%XX" escapes (hexadecimal digits in either case); a "%" not followed by
//! two hexadecimal digits stays as it is. The decoded bytes need not be UTF-8.
std::string percent_decode(std::string_view text);

struct HttpUrl {
  std::string scheme;  //!< "http" or "https"
  std::string username;  //!< percent-encoded
  std::string password;  //!< percent-encoded
  //! The serialised host: a lower-case ASCII domain, a dotted-decimal IPv4 address, or
  //! an IPv6 address in brackets.
  std::string host;
  //! None for the scheme's default port.
  std::optional<std::uint16_t> port;
  //! The path segments, percent-encoded; at least one (the empty path is "/").
  std::vector<std::string> path;
  std::optional<std::string> query;     //!< without "?", percent-encoded
  std::optional<std::string> fragment;  //!< without "#", percent-encoded

  //! The serialisation ("href").
  std::string href() const;
  //! The host without the brackets of an IPv6 address, as a resolver takes it.
  std::string host_name() const;
};

//! Parses `input` as an absolute http or https URL. Nothing when the URL Standard's
//! parser fails on it or its scheme is another one.
std::optional<HttpUrl> parse_http_url(std::string_view input);

//! Resolves `reference` (a redirect's Location, say) against `base`: an absolute URL
//! stands alone; "//host/…" takes the base's scheme; "/…" its origin; "?…" its path;
//! "#…" its path and query; anything else replaces the base path's last segment. Nothing
//! when the result is not an http or https URL the parser accepts.
std::optional<HttpUrl> resolve_http_url(const HttpUrl& base, std::string_view reference);

}  // namespace morvaine::platform
