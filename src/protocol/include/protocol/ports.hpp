// SPDX-License-Identifier: MIT
#pragma once
// Where a device listens and what it answers to: the ports every part of the console (and the
// simulator standing in for a device) uses, and the discovery probe.

#include <cstdint>
#include <string_view>

namespace velmora::protocol {

// UDP: the discovery probe and the global playback commands.
inline constexpr std::uint16_t discovery_port = 8888;
// TCP: one JSON command line per connection, with or without a reply line.
inline constexpr std::uint16_t command_port = 8888;
// TCP: file uploads.
inline constexpr std::uint16_t upload_port = 8889;

// Where the probe and the global commands go: every device of the local network at once.
inline constexpr std::string_view limited_broadcast_address = "255.255.255.255";

// The whole probe datagram: these 14 bytes, no terminator.
inline constexpr std::string_view probe_text = "WHO_IS_VELMORA";

}  // namespace velmora::protocol
