// SPDX-License-Identifier: MIT
// velmora-pagegen OUTPUT...: writes each of the page's generated modules to its OUTPUT; the file
// name says which (settings-table.js, events.js, vocabulary.js, device-fields.js).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "page_modules.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: velmora-pagegen OUTPUT...\nOUTPUT is named after a module of:");
  for (const velmora::pagegen::PageModule& module : velmora::pagegen::page_modules())
    std::fprintf(stderr, " %.*s", static_cast<int>(module.file.size()), module.file.data());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (int i = 1; i < argc; ++i) {
    const std::string file = std::filesystem::path(argv[i]).filename().string();
    const velmora::pagegen::PageModule* module = velmora::pagegen::page_module_named(file);
    if (module == nullptr) return usage();
    std::ofstream out(argv[i], std::ios::binary | std::ios::trunc);
    out << module->text();
    out.close();
    if (!out) {
      std::fprintf(stderr, "velmora-pagegen: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
