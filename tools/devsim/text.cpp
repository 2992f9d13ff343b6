#include "text.hpp"

#include <charconv>

namespace velmora::devsim {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Outcome<std::string> decode_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) return fail("a lone backslash ends the text");
    const char kind = text[++i];
    switch (kind) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        unsigned value = 0;
        const char* first = text.data() + i + 1;
        const char* last = first + std::min<std::size_t>(2, text.size() - i - 1);
        auto [end, error] = std::from_chars(first, last, value, 16);
        if (error != std::errc{} || end != first + 2) return fail("\\x needs two hex digits");
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default:
        return fail(std::string("unknown escape \\") + kind);
    }
  }
  return out;
}

Status check_plain_name(std::string_view name) {
  if (name.empty()) return fail("empty file name");
  if (name == "." || name == "..") return fail("file name is a directory reference");
  if (name.size() > kMaxNameBytes) return fail("file name longer than 255 bytes");
  if (!is_valid_utf8(name)) return fail("file name is not valid UTF-8");
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') return fail("file name contains a path separator");
    if (b < 0x20 || b == 0x7F) return fail("file name contains a control character");
  }
  if (name.starts_with(kTempPrefix)) return fail("file name is reserved for unfinished uploads");
  return ok_status();
}

Outcome<std::uint64_t> parse_size_line(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return fail("empty size");
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("size is not a decimal number");
  }
  if (text.size() > 1 && text.front() == '0') return fail("size has leading zeros");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > limit) {
    return fail("size above the limit of " + std::to_string(limit) + " bytes");
  }
  return value;
}

}  // namespace velmora::devsim
