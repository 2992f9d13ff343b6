// SPDX-License-Identifier: MIT
#pragma once
// How many file descriptors this process holds: code that opens sockets and files must leave
// the count as it found it.

#include <cstddef>
#include <filesystem>

namespace velmora::test_support {

inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n - 1;  // the iterator's own
}

}  // namespace velmora::test_support
