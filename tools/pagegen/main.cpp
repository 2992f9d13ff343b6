// velmora-pagegen OUTPUT: writes the page's settings table (an ES module) to OUTPUT.
#include <cstdio>
#include <fstream>
#include <string>

#include "settings_module.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmora-pagegen OUTPUT\n");
    return 2;
  }
  const std::string text = velmora::pagegen::settings_module();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "velmora-pagegen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
