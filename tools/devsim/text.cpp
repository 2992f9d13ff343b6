/*
 * Turns bytes into hex, decodes command-line escapes, and checks file names and upload sizes. The
 * functions keep no state and do not depend on each other; those that can refuse their input
 * return a failure with the reason. Storage relies on check_plain_name() to keep names inside its
 * folder.
 */
#include "text.hpp"

#include <charconv>

namespace velmora::devsim {
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a byte such as 0xE9 could be negative and index before the table; as 233 it
    // gives "e" and "9".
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
        // Takes no further digits: \012 becomes a NUL byte followed by "12".
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        unsigned value = 0;
        const char* first = text.data() + i + 1;
        // Limits parsing to two digits, or fewer at the end of the text. For \x41 the end is first
        // + 2 and "A" is added; \x4 or \x4g stops one digit in and is refused.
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
    // Compared unsigned, the bytes of multi-byte UTF-8 characters are 0x80 or more and pass.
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
  // Only digits remain here, so from_chars can fail only on overflow, as with
  // 18446744073709551616, and the limit message fits that too.
  if (error != std::errc{} || end != text.data() + text.size() || value > limit) {
    return fail("size above the limit of " + std::to_string(limit) + " bytes");
  }
  return value;
}

}  // namespace velmora::devsim
