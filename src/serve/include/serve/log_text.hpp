// SPDX-License-Identifier: MIT
#pragma once
// What the service writes into its log from its peers: a request's path, an OSC address, a reply
// body. A peer chooses those bytes, so a logged value never carries a line break or an escape
// sequence of its own, and never more than a line's worth.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::serve {

// A logged value is cut after about this many bytes.
inline constexpr std::size_t kMostLoggedFieldBytes = 200;
// A whole line (a note built of several values) is cut after this many.
inline constexpr std::size_t kMostLoggedLineBytes = 1000;

// `text` as one safe piece of a log line: control characters written as escapes (\n, \r, \t,
// \x1b, \u0085), bytes that are not UTF-8 as U+FFFD, and cut at a character boundary after
// `most` bytes, ending "…(N bytes)" with the size of the whole value.
std::string log_field(std::string_view text, std::size_t most = kMostLoggedFieldBytes);

}  // namespace velmora::serve
