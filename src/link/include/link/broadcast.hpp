// SPDX-License-Identifier: MIT
#pragma once
// The global playback commands: one UDP datagram to every device at once, fire and forget.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "protocol/ports.hpp"

namespace velmora::link {

// The limited broadcast on the devices' UDP port. Tests inside a namespace may aim elsewhere.
struct BroadcastOptions {
  std::string address{protocol::limited_broadcast_address};
  std::uint16_t port = protocol::discovery_port;
};

inline constexpr std::string_view broadcast_sent_text = "广播指令已发送";

// {"cmd":…,"prefix":…}: compact, members sorted by name, no terminator.
std::string global_command_datagram(std::string_view cmd, std::string_view prefix);

// Sends `payload` once from a socket bound to 0.0.0.0:0 with broadcasting enabled. Failures:
// "绑定 UDP 失败：{}", the system error text alone (broadcast permission), "广播发送失败：{}".
Status broadcast_datagram(std::string_view payload, const BroadcastOptions& options = {});

}  // namespace velmora::link
