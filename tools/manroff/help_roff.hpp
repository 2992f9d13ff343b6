// SPDX-License-Identifier: MIT
#pragma once
// Help texts made into manual-page roff: the prose, tables and examples that programs print with
// --help, laid out so that the page reads at any terminal width (80 columns included) without
// troff warnings. velmoractl writes its subcommand sections with it; velmora-manroff does the
// same for another program's --help at build time.

#include <string>
#include <string_view>

namespace velmora::manroff {

// Text for filled roff: a backslash, a minus and a leading dot or quote made literal.
std::string roff(std::string_view text);

// A text as --help prints it. A line at the margin starts or continues a paragraph (a label
// such as "Exit status:" or "Example:" starts one); an indented line "TERM  text", or one
// followed by more deeply indented lines, becomes a tagged paragraph that those lines continue;
// any other indented line is kept as it is unless it is too wide to keep, when it is filled with
// break points after its commas.
std::string help_text_roff(std::string_view text);

}  // namespace velmora::manroff
