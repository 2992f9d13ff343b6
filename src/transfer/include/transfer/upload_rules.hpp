// SPDX-License-Identifier: MIT
#pragma once
// The decisions of an upload that need no socket and no file: which name the device is told,
// how a device reply is read and judged, and when a progress event is due.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "common/progress.hpp"
#include "protocol/ports.hpp"

namespace velmora::transfer {

// Where devices listen for uploads.
inline constexpr std::uint16_t kUploadPort = protocol::upload_port;
// One chunk of file data; the whole file never sits in memory.
inline constexpr std::size_t kChunkSize = 65536;
// Each device reply is judged on one receive of at most this many bytes.
inline constexpr std::size_t kReplyBufferSize = 512;
inline constexpr std::chrono::seconds kReadyTimeout{5};
inline constexpr std::chrono::seconds kConfirmTimeout{10};
// The data phase ends once the device has accepted no byte at all for this long; a slow device
// that keeps taking bytes is never cut.
inline constexpr std::chrono::seconds kStallLimit{30};
// A data-phase event is due once more than this has passed since the previous one.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

inline constexpr std::string_view kSuccessText = "文件发送成功并已安全存入板子！";
inline constexpr std::string_view kDrainingMessage = "数据已发完，等待板子硬盘落盘确认...";

// The last component of `path` as the device is told it: repeated and trailing separators are
// ignored and "." components dropped, so "dir/clip.mp4/." names "clip.mp4". No such component
// (empty path, "/", ".", a final "..") gives "无效的文件路径"; bytes that are not UTF-8 give
// "文件名编码错误"; a control character gives "文件名含有换行符等控制字符，无法发送：{}" with the
// name shown as in upload_name_for_display.
Outcome<std::string> upload_file_name(std::string_view path);

// A valid UTF-8 name with its control characters (U+0000 to U+001F, U+007F, U+0080 to U+009F)
// spelt out as escapes ("\n", "\r", "\t", "\x1b", "\u0085"), so the message shows where they
// are instead of breaking the line or driving a terminal.
std::string upload_name_for_display(std::string_view name);

// The two announcement lines: the name, then the size in plain decimal, each ended by a line feed.
std::string name_line(std::string_view file_name);
std::string size_line(std::uint64_t size);

// What a device said, as it is compared and shown: lossy UTF-8, trimmed.
std::string reply_text(std::string_view received);

// The ready reply (step after the announcement): accepted only when it reads exactly "READY".
// `received` is empty when the device closed the connection.
Status judge_ready_reply(std::string_view received);
// The storage confirmation: `received` holds at least one byte (a close is judged by the caller).
Outcome<std::string> judge_final_reply(std::string_view received);

// The data-phase event for a chunk is due when more than 100 whole milliseconds have passed since
// the last event, or when the chunk completes the announced size.
bool progress_due(std::chrono::steady_clock::duration since_last, std::uint64_t sent,
                  std::uint64_t size);

ProgressPayload sending_progress(std::string_view file_name, std::uint64_t sent,
                                 std::uint64_t size);
ProgressPayload draining_progress(std::uint64_t size);

// How many bytes the next file read may ask for: a chunk, but never past the announced size, so
// a file that grows while it is sent puts no extra bytes on the wire.
std::size_t next_read_size(std::uint64_t sent, std::uint64_t size);

}  // namespace velmora::transfer
