#pragma once
// Shared by the namespace tests here: the lab of tests/devices/lab.hpp, plus taking one of its
// devices off the network while the console talks to it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lab.hpp"

namespace velmora::testing {

#define ENTER_RELIABILITY_LAB(lab)                                       \
  if (!(lab).skip_reason().empty()) GTEST_SKIP() << (lab).skip_reason(); \
  ASSERT_TRUE((lab).entered()) << (lab).error();                         \
  ASSERT_TRUE((lab).in_lab()) << "refusing to broadcast from the machine's own namespace"

// Runs COMMAND in device K's namespace (netns_lab.sh device-exec); its exit status.
inline int in_device(const Lab& lab, int k, const std::string& command) {
  const std::string dir = lab.events(k).parent_path().parent_path().string();
  const std::string line = "bash '" + std::string(VELMORA_SOURCE_DIR) +
                           "/tests/support/netns_lab.sh' device-exec --dir '" + dir + "' " +
                           std::to_string(k) + " -- " + command + " >/dev/null 2>&1";
  return std::system(line.c_str());
}

}  // namespace velmora::testing
