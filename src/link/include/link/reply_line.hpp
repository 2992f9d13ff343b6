// SPDX-License-Identifier: MIT
#pragma once
// The query's reply line, assembled from whatever chunks the socket hands over. Pure: the socket
// code feeds it bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::link {

// The longest reply line (without its line feed) a query accepts. A device's file list is a
// few kilobytes; this only stops a runaway peer from growing the buffer without bound.
inline constexpr std::size_t max_reply_line_bytes = 1024 * 1024;

class ReplyLine {
 public:
  enum class State { reading, complete, too_long };

  explicit ReplyLine(std::size_t limit = max_reply_line_bytes) : limit_(limit) {}

  // Appends one received chunk. Bytes after the first line feed are dropped; once the line is
  // complete or too long, further chunks are ignored.
  State feed(std::string_view chunk);
  State state() const { return state_; }
  // The bytes collected so far, the line feed included when one arrived.
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t limit_;
  std::string bytes_;
  State state_ = State::reading;
};

}  // namespace velmora::link
