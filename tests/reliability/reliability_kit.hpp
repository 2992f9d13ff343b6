// SPDX-License-Identifier: MIT
#pragma once
// What the reliability tests share beyond the test-support library: figures printed as
// "FIGURE key=value ..." lines that run_all.sh collects, the process's resident memory, and
// files of known content with a digest to compare copies by.
//
//   CommandRunner console;                 // support/command_runner.hpp
//   auto answer = console.text_within("send_tcp_query", R"({"ip":"127.0.0.2","cmdJson":"{}"})",
//   30s); figure("fault case=... expected=" + json_text(expected) + " got=" + json_text(*answer));

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace velmora::test_support {

// Resident memory of this process in KiB (VmRSS).
inline std::int64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

inline std::string json_text(std::string_view text) {
  return json::quote(text);
}

inline void figure(const std::string& line) {
  std::cout << "FIGURE " << line << std::endl;
}

// Writes `size` bytes derived from `seed` (a different file for every seed).
inline std::filesystem::path write_file(const std::filesystem::path& path, std::uint64_t size,
                                        std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::string block(65536, '\0');
  while (size > 0) {
    for (char& c : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      c = static_cast<char>(state);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
  return path;
}

// FNV-1a over a whole file: enough to tell that two copies are the same bytes.
inline std::uint64_t file_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::vector<char> block(65536);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      hash ^= static_cast<unsigned char>(block[static_cast<std::size_t>(i)]);
      hash *= 0x100000001b3ULL;
    }
  }
  return hash;
}

}  // namespace velmora::test_support
