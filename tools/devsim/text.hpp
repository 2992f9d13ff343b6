// SPDX-License-Identifier: MIT
#pragma once
// Byte and name handling shared by the simulator's parts: hex for the event log, escape decoding
// for fault replies given on the command line, and the rule for what counts as a plain
// stored-file name. (UTF-8 checks and lossy text come from common/utf8.hpp.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/outcome.hpp"
#include "common/utf8.hpp"

namespace velmora::devsim {

// Lower-case hex, two digits per byte, no separators.
std::string to_hex(std::string_view bytes);

// Decodes \n \r \t \0 \\ and \xHH in a reply text given on the command line, so tests can ask
// for line endings, NUL bytes or invalid UTF-8. Any other backslash sequence is refused.
Outcome<std::string> decode_escapes(std::string_view text);

// Uploads are written under this prefix first and renamed when complete; listings hide it and
// no upload may take such a name.
inline constexpr std::string_view kTempPrefix = ".devsim-upload-";

// Longest file name the storage folder accepts, in bytes (the usual file-system limit).
inline constexpr std::size_t kMaxNameBytes = 255;

// A stored file's name must be one plain path component: not empty, not "." or "..", no "/",
// "\\", NUL or other control characters, valid UTF-8, at most kMaxNameBytes bytes, and not a
// temporary upload name. Returns the reason for a refused name.
Status check_plain_name(std::string_view name);

// Parses an upload's size line: decimal digits only, no sign, no leading zeros except "0"
// itself, and at most `limit`.
Outcome<std::uint64_t> parse_size_line(std::string_view text, std::uint64_t limit);

}  // namespace velmora::devsim
