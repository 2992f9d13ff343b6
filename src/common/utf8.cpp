#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The allowed range of the second byte depends on the lead byte (no overlong forms, no
// surrogates, nothing above U+10FFFF); later continuation bytes are always 0x80..0xBF.
Utf8Step decode_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  std::uint8_t second_low = 0x80, second_high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= text.size()) return {0, k, false};
    const std::uint8_t b = byte(at + k);
    const std::uint8_t low = k == 1 ? second_low : 0x80;
    const std::uint8_t high = k == 1 ? second_high : 0xBF;
    if (b < low || b > high) return {0, k, false};
    value = (value << 6) | (b & 0x3Fu);
  }
  return {value, need + 1, true};
}

// The code point that ends just before `end`, if the bytes there are valid UTF-8.
std::optional<Utf8Step> decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    start = end - back;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0u) != 0x80u) break;
  }
  Utf8Step d = decode_at(text, start);
  if (!d.valid || start + d.length != end) return std::nullopt;
  return d;
}

}  // namespace

Utf8Step utf8_step_at(std::string_view text, std::size_t at) {
  return decode_at(text, at);
}

std::string_view utf8_prefix(std::string_view text, std::size_t most) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = decode_at(text, end).length;
    if (end + length > most) break;
    end += length;
  }
  return text.substr(0, end);
}

bool is_control_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool has_control_character(std::string_view text) {
  bool found = false;
  for_each_utf8_step(text, [&found](std::string_view, const Utf8Step& step) {
    found = found || (step.valid && is_control_character(step.code_point));
  });
  return found;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step d = decode_at(bytes, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Step d = decode_at(text, begin);
    if (!d.valid || !is_unicode_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto d = decode_before(text, end);
    if (!d || !is_unicode_white_space(d->code_point)) break;
    end -= d->length;
  }
  return text.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    Utf8Step d = decode_at(bytes, at);
    if (d.valid)
      out.append(bytes.substr(at, d.length));
    else
      out.append(kReplacement);
    at += d.length;
  }
  return out;
}

}  // namespace velmora
