#include "main/config.hpp"

#include <arpa/inet.h>

#include <array>

namespace morvaine::api_gateway {

namespace ip = boost::asio::ip;

std::uint16_t parse_port(std::optional<std::string_view> text) {
  if (!text) return kDefaultPort;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultPort;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check comes after each digit, so a long run such as "99999999999" cannot wrap the 32-bit
    // value first; "65536" gives 8088.
    if (value > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(value);
}

ip::address parse_bind_addr(std::optional<std::string_view> text) {
  const ip::address fallback = ip::address_v4::loopback();
  if (!text || text->empty()) return fallback;
  const std::string literal(*text);
  if (literal.find('\0') != std::string::npos) return fallback;
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, literal.c_str(), v4.data()) == 1) return ip::address_v4(v4);
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, literal.c_str(), v6.data()) == 1) return ip::address_v6(v6);
  return fallback;
}

std::string format_listen_address(const ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

bool is_loopback_address(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
}

}  // namespace morvaine::api_gateway
