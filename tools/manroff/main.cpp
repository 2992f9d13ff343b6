// SPDX-License-Identifier: MIT
// velmora-manroff: a help text on standard input, as roff on standard output (help_roff.hpp).
// The build makes manual-page sections of it for programs that print prose and tables in --help.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "help_roff.hpp"

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>()};
  const std::string page = velmora::manroff::help_text_roff(text);
  std::fwrite(page.data(), 1, page.size(), stdout);
  return std::ferror(stdout) != 0 ? 1 : 0;
}
