// SPDX-License-Identifier: MIT
#pragma once
// What the pagegen tests read: a generated file of the build tree, and the JSON value a generated
// module holds after its intro, read back from the module's text.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace velmora::pagegen {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A module the build wrote into the page's generated assets; empty if there is none.
inline std::string generated_asset(std::string_view file) {
  return read_file(std::string(VELMORA_BUILD_DIR) + "/generated/page/assets/" + std::string(file));
}

// The pretty-printed JSON value that follows `intro` in `module` and ends with the first line
// that starts with `closing` ('}' or ']'); a failure of the test, and nothing, if it is not there.
inline std::optional<json::Node> json_after(const std::string& module, std::string_view intro,
                                            char closing) {
  const auto from = module.find(intro);
  if (from == std::string::npos) {
    ADD_FAILURE() << "the module holds nothing after " << intro;
    return std::nullopt;
  }
  const auto start = from + intro.size();
  const auto end = module.find(std::string("\n") + closing, start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "what follows " << intro << " has no end";
    return std::nullopt;
  }
  const std::string text = module.substr(start, end + 2 - start);
  auto parsed = json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "what follows " << intro
                  << " is not JSON: " << json::describe_at(parsed.failure(), text);
    return std::nullopt;
  }
  return std::move(parsed.value());
}

// The exported string constants of a generated module (export const NAME = "text";), by name,
// in its order.
inline std::vector<std::pair<std::string, std::string>> constants_of(const std::string& module) {
  static const std::regex constant(R"re(^export const ([A-Za-z_][A-Za-z0-9_]*) = "([^"]*)";$)re",
                                   std::regex::multiline);
  std::vector<std::pair<std::string, std::string>> found;
  for (std::sregex_iterator it(module.begin(), module.end(), constant), stop; it != stop; ++it)
    found.emplace_back((*it)[1], (*it)[2]);
  return found;
}

}  // namespace velmora::pagegen
