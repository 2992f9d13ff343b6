// SPDX-License-Identifier: MIT
#pragma once
// UTF-8 as the console meets it: bytes from devices, files and file-system paths that may or may
// not be well-formed text. Checking, walking, cutting, lossy rendering and Unicode white-space
// trimming; the one place that reads UTF-8 byte by byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// One step of a walk over text: the character at a position and the bytes it takes. Bytes that
// are not valid UTF-8 make a step of their own (a maximal ill-formed subsequence, the part
// lossy_utf8 replaces), with `valid` false and no code point.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// The step that starts at byte `at` (which must lie inside `text`).
Utf8Step utf8_step_at(std::string_view text, std::size_t at);

// Calls `visit(bytes, step)` for each step of `text` in order, `bytes` being the step's bytes.
template <class Visit>
void for_each_utf8_step(std::string_view text, Visit&& visit) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step_at(text, at);
    visit(text.substr(at, step.length), step);
    at += step.length;
  }
}

// The longest start of `text` of at most `most` bytes that ends between two steps, so that a
// cut never splits a character.
std::string_view utf8_prefix(std::string_view text, std::size_t most);

// True for the control characters: C0 (below U+0020), DEL and C1 (U+0080 to U+009F).
bool is_control_character(char32_t code_point);
// Whether `text` holds one; bytes that are not valid UTF-8 are no control character.
bool has_control_character(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8, with every maximal ill-formed subsequence replaced by one U+FFFD (the
// replacement practice recommended by Unicode, so "\xE2\x82" gives one replacement, not two).
std::string lossy_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property (tab to carriage return, space,
// NEL, no-break space, ogham space mark, the typographic spaces, line and paragraph separators,
// narrow no-break space, medium mathematical space and the ideographic space U+3000).
bool is_unicode_white_space(char32_t code_point);

// `text` without leading and trailing Unicode white space. Bytes that are not valid UTF-8 count as
// content, never as white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace velmora
