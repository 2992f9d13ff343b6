// SPDX-License-Identifier: MIT
// A query's reply as a device may send it, in any chunking: the line is assembled (capped),
// checked for UTF-8 and trimmed. The first input byte sets the chunk size and the cap, so small
// caps and lines split inside a code point are both reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "link/reply_line.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + (data[0] & 0x0F);
  const std::size_t limit =
      (data[0] & 0x80) != 0 ? 16 + (data[0] & 0x70) : link::max_reply_line_bytes;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  link::ReplyLine line(limit);
  for (std::size_t at = 0; at < stream.size() && line.state() == link::ReplyLine::State::reading;
       at += chunk)
    line.feed(stream.substr(at, chunk));

  // What the whole stream should give, worked out at once.
  const std::size_t newline = stream.find('\n');
  const std::string_view first =
      newline == std::string_view::npos ? stream : stream.substr(0, newline + 1);
  const std::size_t content = first.size() - (newline == std::string_view::npos ? 0 : 1);
  switch (line.state()) {
    case link::ReplyLine::State::too_long:
      require(content > limit && line.bytes().empty());
      return 0;
    case link::ReplyLine::State::complete:
      require(newline != std::string_view::npos && content <= limit && line.bytes() == first);
      break;
    case link::ReplyLine::State::reading:
      require(newline == std::string_view::npos && content <= limit && line.bytes() == stream);
      break;
  }

  // The check and the lossy form must agree: valid text is its own lossy form, invalid text never
  // is, and the lossy form is always valid. The text only reaches the page when valid.
  const bool valid = is_valid_utf8(line.bytes());
  const std::string lossy = lossy_utf8(line.bytes());
  require(is_valid_utf8(lossy));
  require(valid == (lossy == line.bytes()));
  if (!valid) return 0;
  const std::string_view trimmed = trim_unicode_white_space(line.bytes());
  require(trimmed.data() >= line.bytes().data() &&
          trimmed.data() + trimmed.size() <= line.bytes().data() + line.bytes().size());
  require(is_valid_utf8(trimmed));
  require(trim_unicode_white_space(trimmed) == trimmed);
  if (!trimmed.empty())
    require(!is_ascii_space(trimmed.front()) && !is_ascii_space(trimmed.back()));
  return 0;
}
