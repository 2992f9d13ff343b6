#include "link/reply_line.hpp"

#include <cstdint>

namespace velmora::link {

ReplyLine::State ReplyLine::feed(std::string_view chunk) {
  if (state_ != State::reading) return state_;
  auto newline = chunk.find('\n');
  std::string_view kept = newline == std::string_view::npos ? chunk : chunk.substr(0, newline + 1);
  std::size_t line_length =
      bytes_.size() + kept.size() - (newline == std::string_view::npos ? 0 : 1);
  if (line_length > limit_) {
    // Keep nothing of a line that will be refused anyway.
    bytes_.clear();
    bytes_.shrink_to_fit();
    state_ = State::too_long;
    return state_;
  }
  bytes_.append(kept);
  if (newline != std::string_view::npos) state_ = State::complete;
  return state_;
}

namespace {

// Decodes one code point at `pos`; returns its length, or 0 when the bytes there are not
// well-formed UTF-8.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    out = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    out = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    out = lead & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    out = (out << 6) | (byte(i) & 0x3Fu);
  }
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t c = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = decode_one(text, pos, c);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  char32_t c = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = decode_one(text, begin, c);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0u) == 0x80u) --start;
    std::size_t length = decode_one(text, start, c);
    if (length == 0 || start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmora::link
