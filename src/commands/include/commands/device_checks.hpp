// SPDX-License-Identifier: MIT
#pragma once
// The checks that refuse what no device knows before anything is sent: an address that is not
// one, and a device command whose "cmd" lies outside the devices' vocabulary (a typo a device
// would silently ignore). The table offers them to every face as the commands
// check_device_address and check_device_command; the service also holds the requests it takes
// from other programs to them.

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"

namespace velmora {

// Every "cmd" a device knows, in the vocabulary's order, for a face that offers them (velmoractl's
// shell completion of `send`).
const std::vector<std::string_view>& known_device_commands();

// Refuses an address that is not a literal device address: "IP 格式错误：{ip}".
Status check_device_address(std::string_view ip);

// The "cmd" of one device command line. Refused: a text that is not a JSON object with a text
// "cmd" ("不是设备指令：需要一个带 \"cmd\" 的 JSON 对象"), and a "cmd" no device knows
// ("未知的设备指令：{cmd}，最接近的已知指令是 {closest}"). Every refusal is invalid_argument.
Outcome<std::string> check_device_command(std::string_view line);

// The same rule for a request of send_tcp_command or send_tcp_query (their "cmdJson") and
// broadcast_global_command (its "cmd"). Let through: every other command, a request that says
// "raw": true, and arguments the command refuses itself (a missing key, a malformed address),
// which its own text answers. A "raw" that is not a boolean is refused as the table refuses
// an argument.
Status check_device_request(std::string_view command, const Arguments& args);

}  // namespace velmora
