// SPDX-License-Identifier: MIT
#pragma once
// Device addresses as the link accepts them: the page's `ip` with the device port appended,
// read as a literal socket address (the protocol's one parser, without an IPv6 zone).

#include "protocol/address.hpp"

namespace velmora::link {

using protocol::device_address_text;
using protocol::SocketAddress;

inline std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  return protocol::parse_socket_address(text, protocol::Zone::refused);
}

}  // namespace velmora::link
