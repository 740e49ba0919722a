#pragma once
//! Where a request made on someone else's behalf may go: one classifier of addresses,
//! and the policies that the daemon's outbound fetches apply with it.
//!
//! A fetch for a model (`web_fetch`), for a page in the preview pane (the browser
//! proxy) or for an MCP server and its sign-in is checked on the addresses its hops
//! resolve to, not on the text of the URL: every notation of an address ("2130706433",
//! "0x7f.1", "[::ffff:127.0.0.1]") and every name that resolves to it are the same to
//! the check, and a proxy from the environment hides nothing (see `HopCheck`).

#include <cstdint>
#include <optional>
#include <string>

#include "morvaine/platform/http_client.hpp"

namespace morvaine::platform {

enum class AddressClass : std::uint8_t {
  ordinary,     //!< anything below: public and private networks alike
  loopback,     //!< 127.0.0.0/8, ::1
  unspecified,  //!< 0.0.0.0/8, ::; connecting there reaches this machine
  link_local,   //!< fe80::/10
  //! Where clouds serve a machine its instance metadata and credentials: the whole
  //! IPv4 link-local block 169.254.0.0/16 (metadata, DNS, time and container
  //! credentials all live there) and the metadata service's IPv6 address fd00:ec2::254.
  metadata,
};

//! The class of an address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the class of
//! its IPv4 address.
AddressClass classify_address(const PeerAddress& address);

enum class OutboundPolicy : std::uint8_t {
  //! A fetch for a model: nothing on this machine or its link, no metadata.
  model_fetch,
  //! A page for the preview pane: no metadata and not the unspecified address; the
  //! user's own local servers (loopback, private networks, IPv6 link-local) stay
  //! reachable, since previewing them is what the pane is for.
  page_preview,
  //! An MCP server or an authorization server: no metadata and no link-local address;
  //! servers on loopback are legitimate.
  service,
};

//! Why `policy` refuses `address` ("loopback address", "cloud metadata address", ...),
//! or nothing.
std::optional<std::string> refuse_address(const PeerAddress& address, OutboundPolicy policy);

//! A hop check that refuses a hop when `check` refuses any address its host resolves
//! to (a name that resolves to a public and a refused address is refused: the
//! connection could take either).
HopCheck check_hop_addresses(PeerCheck check);
//! `check_hop_addresses` with the policy's `refuse_address`.
HopCheck check_hop_addresses(OutboundPolicy policy);

}  // namespace morvaine::platform
