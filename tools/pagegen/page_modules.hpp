// SPDX-License-Identifier: MIT
#pragma once
// The page's generated modules by file name, as velmora-pagegen writes them into the page's
// assets folder of the build tree.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::pagegen {

struct PageModule {
  std::string_view file;  // "settings-table.js", under page/assets/
  std::string (*text)();
};

// Every generated module of the page.
const std::vector<PageModule>& page_modules();

// The module written to a file of this name, or nullptr.
const PageModule* page_module_named(std::string_view file);

}  // namespace velmora::pagegen
