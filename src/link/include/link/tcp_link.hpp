// SPDX-License-Identifier: MIT
#pragma once
// One device command over a fresh TCP connection: connect, write the command text and a line
// feed, optionally read one reply line, close. Nothing survives a call.
//
// A failure's kind: invalid_argument for an address that is not one ("IP 格式错误"), unreachable
// when the connect, the write or the read fails or runs out of time (a failed connect also keeps
// its errno in `system_error`, ETIMEDOUT for the limit), device_refused for a reply that is not
// one line of text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "link/reply_line.hpp"
#include "protocol/ports.hpp"

namespace velmora::link {

inline constexpr std::uint16_t device_command_port = protocol::command_port;

// Where and how long. The commands use the defaults; tests aim `port` at a simulator.
struct CommandOptions {
  std::uint16_t port = device_command_port;
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds write_stall{5000};  // the write fails after this long without progress
};

struct QueryOptions {
  std::uint16_t port = device_command_port;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds write_stall{5000};      // as for a command
  std::chrono::milliseconds receive_timeout{3000};  // for each receive
  std::chrono::milliseconds reply_deadline{10000};  // for the whole reply line
  std::size_t max_line_bytes = max_reply_line_bytes;
};

// Success text of a delivered command.
inline constexpr std::string_view command_sent_text = "指令发送成功";

// Writes `text` and a line feed to port 8888 of `ip`; reads nothing back. Failures:
// "IP 格式错误", "连接超时：{}", "发送失败：{}", and "发送超时：{}" (the system's text of error 11)
// when the device takes no byte of the line for `write_stall`; a device that keeps taking
// bytes, however slowly, is waited for.
Status send_command(std::string_view ip, std::string_view text, const CommandOptions& options = {});

// Writes `text` and a line feed, then returns the first reply line without surrounding white
// space (empty when the device closes without replying). Failures as for send_command, plus
// "读取回复失败：{}" (a receive error or time-out, a line over the cap, or no complete line within
// the reply deadline: "reply not complete within 10 seconds").
Outcome<std::string> send_query(std::string_view ip, std::string_view text,
                                const QueryOptions& options = {});

}  // namespace velmora::link
