#pragma once
//! Reading the daemon's configuration from the environment. Throughout, a variable whose
//! value is not valid UTF-8 counts as unset, no value is trimmed, and a malformed value
//! falls back to its default without a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "morvaine/platform/env.hpp"

namespace morvaine::api_gateway {

inline constexpr std::uint16_t kDefaultPort = 8088;

using platform::env_text;

//! `PORT`: a decimal number from 0 to 65535, optionally preceded by "+"; anything else
//! (or nothing) gives 8088.
std::uint16_t parse_port(std::optional<std::string_view> text);

//! `BIND_ADDR`: an IPv4 address in dotted form or an IPv6 address without brackets,
//! port or zone. Anything else (or nothing) gives 127.0.0.1: the daemon runs commands
//! for whoever reaches it, so it listens on loopback unless told otherwise.
boost::asio::ip::address parse_bind_addr(std::optional<std::string_view> text);

//! "127.0.0.1:8088", "[::1]:8088".
std::string format_listen_address(const boost::asio::ip::address& address, std::uint16_t port);

//! Whether connections to `address` can only come from this machine.
bool is_loopback_address(const boost::asio::ip::address& address);

}  // namespace morvaine::api_gateway
