// SPDX-License-Identifier: MIT
// velmora-scan-bench: runs the console's scan (1.5 s window, the fixed probe) several times and
// prints, per run, the devices found and the wall time. It broadcasts, so it runs only inside
// the console namespace of a lab (see run_scan_bench.sh) and refuses to start anywhere else.
//
//   velmora-scan-bench [--runs N] [--expect N] [--rcvbuf BYTES]
//
// --rcvbuf sets the receive buffer asked for (default: the console's 4 MiB; 0 leaves the
// kernel's default) to show what the larger buffer buys.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"

namespace {

// True when this process sits in the console namespace that netns_lab.sh named for it.
bool inside_lab() {
  const char* name = std::getenv("VELMORA_LAB_CONSOLE_NS");
  if (name == nullptr || *name == '\0') return false;
  struct stat self {};
  struct stat lab {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  if (::stat(("/run/netns/" + std::string(name)).c_str(), &lab) != 0) return false;
  return self.st_ino == lab.st_ino && self.st_dev == lab.st_dev;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int expect = 0;
  velmora::discovery::ScanOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (option == "--expect")
      expect = std::atoi(argv[i + 1]);
    else if (option == "--rcvbuf")
      options.receive_buffer_bytes = std::atoi(argv[i + 1]);
  }
  if (!inside_lab()) {
    std::fprintf(stderr,
                 "velmora-scan-bench: refusing to broadcast outside a lab's console namespace\n");
    return 2;
  }
  std::vector<double> seconds;
  std::vector<std::size_t> found;
  for (int run = 1; run <= runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    auto result = velmora::discovery::scan(options);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "scan failed: %s\n", result.error().c_str());
      return 1;
    }
    seconds.push_back(took);
    found.push_back(result->devices.size());
    std::printf("run %d: %zu devices%s%d, %.3f s, receive buffer %d bytes\n", run,
                result->devices.size(), expect > 0 ? " of " : "", expect, took,
                result->receive_buffer_bytes);
  }
  std::sort(seconds.begin(), seconds.end());
  auto [least, most] = std::minmax_element(found.begin(), found.end());
  std::printf(
      "summary: %d runs, devices found min %zu max %zu, scan time median %.3f s (min %.3f, max "
      "%.3f)\n",
      runs, *least, *most, seconds[seconds.size() / 2], seconds.front(), seconds.back());
  return 0;
}
