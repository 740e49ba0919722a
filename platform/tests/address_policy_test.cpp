/*
 * Checks that classify_address sorts IPv4 and IPv6 peers into five classes, and that
 * refuse_address, under each of the three outbound policies, gives a reason exactly for the
 * classes that policy turns away. A table of textual addresses drives every case. A second test
 * shows that check_hop_addresses rejects a hop when any one of its resolved addresses is refused.
 */
#include "morvaine/platform/address_policy.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace morvaine::platform {
namespace {

// Tries IPv4 first and keeps PeerAddress's starting family. Otherwise it switches to ipv6 and
// parses again, so bytes must hold sixteen bytes. A failed parse is a test failure naming the
// text, but the address is still returned.
PeerAddress address_of(const char* text) {
  PeerAddress address;
  if (inet_pton(AF_INET, text, address.bytes.data()) == 1) return address;
  address.family = PeerAddress::Family::ipv6;
  EXPECT_EQ(inet_pton(AF_INET6, text, address.bytes.data()), 1) << text;
  return address;
}

TEST(AddressPolicy, EachPolicyRefusesItsClasses) {
  struct Case {
    const char* address;
    AddressClass kind;
    bool model_fetch;  // refused by each policy
    bool page_preview;
    bool service;
  };
  constexpr auto L = AddressClass::loopback;
  constexpr auto U = AddressClass::unspecified;
  constexpr auto K = AddressClass::link_local;
  constexpr auto M = AddressClass::metadata;
  constexpr auto O = AddressClass::ordinary;
  const Case cases[] = {
      {"127.0.0.1", L, true, false, false},
      {"127.255.0.2", L, true, false, false},
      {"::1", L, true, false, false},
      {"::ffff:127.0.0.2", L, true, false, false},
      {"0.0.0.0", U, true, true, false},
      {"0.1.2.3", U, true, true, false},
      {"::", U, true, true, false},
      {"::ffff:0.0.0.0", U, true, true, false},
      {"169.254.169.254", M, true, true, true},
      {"169.254.0.1", M, true, true, true},
      {"::ffff:169.254.169.254", M, true, true, true},
      {"fd00:ec2::254", M, true, true, true},
      {"fe80::1", K, true, false, true},
      {"febf::1", K, true, false, true},
      {"10.0.0.1", O, false, false, false},
      {"192.168.1.10", O, false, false, false},
      {"172.16.0.1", O, false, false, false},
      {"169.255.0.1", O, false, false, false},
      {"8.8.8.8", O, false, false, false},
      {"fec0::1", O, false, false, false},
      {"fd00::1", O, false, false, false},
      {"fd00:ec2::253", O, false, false, false},
      {"::2", O, false, false, false},
      {"::ffff:10.0.0.1", O, false, false, false},
      {"2001:db8::1", O, false, false, false},
  };
  // SCOPED_TRACE tags any failure with the row's address, so a wrong row can be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const PeerAddress address = address_of(c.address);
    EXPECT_EQ(classify_address(address), c.kind);
    EXPECT_EQ(refuse_address(address, OutboundPolicy::model_fetch).has_value(), c.model_fetch);
    EXPECT_EQ(refuse_address(address, OutboundPolicy::page_preview).has_value(), c.page_preview);
    EXPECT_EQ(refuse_address(address, OutboundPolicy::service).has_value(), c.service);
  }
}

// An ordinary address passes; adding a metadata address fails the whole hop. The resolved address
// is shown in parentheses after the host, and left out when the host is itself that literal.
TEST(AddressPolicy, AHopIsRefusedWhenAnyAddressItResolvesToIs) {
  const auto check = check_hop_addresses(OutboundPolicy::service);
  HttpHop hop;
  hop.host = "rebinding.example";
  hop.addresses = {address_of("93.184.216.34")};
  EXPECT_FALSE(check(hop));
  hop.addresses.push_back(address_of("169.254.169.254"));
  EXPECT_EQ(check(hop), "rebinding.example (169.254.169.254): cloud metadata address");
  hop.host = "169.254.169.254";
  hop.addresses = {address_of("169.254.169.254")};
  EXPECT_EQ(check(hop), "169.254.169.254: cloud metadata address");
}

}  // namespace
}  // namespace morvaine::platform
