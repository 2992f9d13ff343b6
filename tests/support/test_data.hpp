// SPDX-License-Identifier: MIT
#pragma once
// The fixture files under tests/data (VELMORA_SOURCE_DIR comes with the support library).
//
//   for (const auto& entry : std::filesystem::directory_iterator(test_data("snapshots"))) ...
//   std::string text = read_test_data("snapshots/half.json");

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velmora::test_support {

inline std::filesystem::path test_data(const std::string& relative) {
  return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "data" / relative;
}

// The file's bytes exactly ("" when it cannot be read).
inline std::string read_test_data(const std::string& relative) {
  std::ifstream in(test_data(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velmora::test_support
