#pragma once
// The query's reply line, assembled from whatever chunks the socket hands over, and the text
// rules applied to it before it reaches the page. Pure: the socket code feeds it bytes.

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

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Removes leading and trailing Unicode white space (the White_Space property: tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velmora::link
