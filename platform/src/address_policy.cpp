/*
 * Sorts a peer's IPv4 or IPv6 address into an AddressClass and decides, per outbound policy,
 * whether a connection to it is refused. The refusal reason is the class's text, and
 * check_hop_addresses turns any per-address check into a hop check that stops at the first refused
 * address and names both host and address.
 */
#include "morvaine/platform/address_policy.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace morvaine::platform {
namespace {

// Reads four bytes. The whole 169.254 block counts as metadata, so an IPv4 address never yields
// link_local.
AddressClass classify_ipv4(const std::uint8_t* a) {
  if (a[0] == 127) return AddressClass::loopback;
  if (a[0] == 0) return AddressClass::unspecified;
  if (a[0] == 169 && a[1] == 254) return AddressClass::metadata;
  return AddressClass::ordinary;
}

std::string_view class_text(AddressClass c) {
  switch (c) {
    case AddressClass::ordinary: return "ordinary address";
    case AddressClass::loopback: return "loopback address";
    case AddressClass::unspecified: return "unspecified address";
    case AddressClass::link_local: return "link-local address";
    case AddressClass::metadata: return "cloud metadata address";
  }
  return "address";
}

// model_fetch allows only ordinary addresses, page_preview also allows loopback and link-local,
// and service also allows loopback and unspecified. An enum value outside the switch is refused.
bool refuses(OutboundPolicy policy, AddressClass c) {
  switch (policy) {
    case OutboundPolicy::model_fetch: return c != AddressClass::ordinary;
    case OutboundPolicy::page_preview: return c == AddressClass::metadata || c == AddressClass::unspecified;
    case OutboundPolicy::service: return c == AddressClass::metadata || c == AddressClass::link_local;
  }
  return true;
}

}  // namespace

AddressClass classify_address(const PeerAddress& address) {
  const auto& b = address.bytes;
  if (address.family == PeerAddress::Family::ipv4) return classify_ipv4(b.data());
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (zero_prefix && b[10] == 0xff && b[11] == 0xff) return classify_ipv4(b.data() + 12);
  // Only ::1 and :: are special here; another ::x address falls through and ends as ordinary.
  if (zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0) {
    if (b[15] == 1) return AddressClass::loopback;
    if (b[15] == 0) return AddressClass::unspecified;
  }
  // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::link_local;
  static constexpr std::array<std::uint8_t, 16> kMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0,
                                                               0,    0,    0,    0,    0, 0, 0x02, 0x54};
  if (b == kMetadataV6) return AddressClass::metadata;
  return AddressClass::ordinary;
}

std::optional<std::string> refuse_address(const PeerAddress& address, OutboundPolicy policy) {
  const AddressClass c = classify_address(address);
  if (!refuses(policy, c)) return std::nullopt;
  return std::string(class_text(c));
}

HopCheck check_hop_addresses(PeerCheck check) {
  return [check = std::move(check)](HttpHop& hop) -> std::optional<std::string> {
    for (const auto& address : hop.addresses) {
      if (auto reason = check(address)) {
        const std::string text = address.to_string();
        // A host written as the address literal itself is shown once; otherwise the result reads
        // "host (address): reason".
        return (text == hop.host ? text : hop.host + " (" + text + ")") + ": " + *reason;
      }
    }
    return std::nullopt;
  };
}

HopCheck check_hop_addresses(OutboundPolicy policy) {
  return check_hop_addresses([policy](const PeerAddress& address) { return refuse_address(address, policy); });
}

}  // namespace morvaine::platform
