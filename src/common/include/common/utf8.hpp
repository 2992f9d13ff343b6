#pragma once
// UTF-8 as the console meets it: bytes from devices, files and file-system paths that may or may
// not be well-formed text. Checking, lossy rendering and Unicode white-space trimming.

#include <string>
#include <string_view>

namespace velmora {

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
