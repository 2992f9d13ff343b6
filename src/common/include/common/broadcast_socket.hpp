// SPDX-License-Identifier: MIT
#pragma once
// The socket both broadcasts of the console send from, the discovery probe and the global
// playback commands: IPv4, datagram, bound to 0.0.0.0:0, broadcasting enabled.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/outcome.hpp"
#include "common/unique_fd.hpp"

namespace velmora::udp {

// "a.b.c.d" and a port as a destination; nothing when the address is not a dotted quad.
std::optional<sockaddr_in> ipv4_destination(const std::string& address, std::uint16_t port);

// Failures: "绑定 UDP 失败：{}" when the socket cannot be created or bound, the system error text
// alone when broadcasting cannot be enabled.
Outcome<UniqueFd> open_broadcast_socket();

}  // namespace velmora::udp
