/*
 * Makes text printable on one log line: invalid UTF-8 becomes U+FFFD, control characters become
 * backslash escapes, and the length is bounded.
 */
#include "serve/log_text.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace velmora::serve {

namespace {

std::string escaped(char32_t code_point) {
  switch (code_point) {
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    default:
      break;
  }
  char text[16];
  if (code_point < 0x80)
    std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(code_point));
  else
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(code_point));
  return text;
}

}  // namespace

std::string log_field(std::string_view text, std::size_t most) {
  std::string safe;
  bool cut = false;
  for_each_utf8_step(text, [&](std::string_view bytes, const Utf8Step& step) {
    if (cut) return;
    std::string piece = !step.valid                             ? std::string("\uFFFD")
                        : is_control_character(step.code_point) ? escaped(step.code_point)
                                                                : std::string(bytes);
    // A piece goes in whole or not at all: with `most` 3, "ab" and a newline give "ab", as the
    // two-byte escape would make 4. Later pieces are then dropped even if they would fit.
    if (safe.size() + piece.size() > most) {
      cut = true;
      return;
    }
    safe += piece;
  });
  // This suffix comes on top of `most` and counts the original bytes, not the escaped ones.
  if (cut) safe += "…(" + std::to_string(text.size()) + " bytes)";
  return safe;
}

}  // namespace velmora::serve
