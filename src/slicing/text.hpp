#pragma once
// Text helpers for names the operator sees: Unicode white-space trimming and the lossy rendering
// of file-system paths (which are bytes, not necessarily UTF-8).

#include <string>
#include <string_view>

namespace velmora::slicing {

// True for the code points with the Unicode White_Space property (tab to carriage return, space,
// NEL, no-break space, ogham space mark, the typographic spaces, line and paragraph separators,
// narrow no-break space, medium mathematical space and the ideographic space U+3000).
bool is_unicode_white_space(char32_t code_point);

// `text` without leading and trailing Unicode white space. Bytes that are not valid UTF-8 count as
// content, never as white space.
std::string_view trim_unicode_white_space(std::string_view text);

// `bytes` as UTF-8, with every maximal ill-formed subsequence replaced by one U+FFFD (the
// replacement practice recommended by Unicode, so "\xE2\x82" gives one replacement, not two).
std::string lossy_utf8(std::string_view bytes);

}  // namespace velmora::slicing
