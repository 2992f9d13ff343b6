/*
 * Decides how many tile runs go side by side and words the reason for the operator. Machine facts
 * and the tile geometry come in as plain values, so plan_cut itself reads nothing from the system
 * and gives the same plan for the same input. The memory estimate feeds both the limit and the
 * text that explains it.
 */
#include "slicing/cut_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace velmora::slicing {

MachineFacts machine_facts() {
  MachineFacts facts;
  // sysconf gives -1 when the count can't be read, which becomes one core.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.cores = online > 0 ? static_cast<std::int32_t>(std::min<long>(online, 4096)) : 1;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    unsigned long long kib = 0;
    // The literal prefix must match before a number is stored, so other lines yield 0 and are
    // passed over. If no line matches, available_bytes stays 0, which plan_cut takes as unknown.
    if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
      facts.available_bytes = static_cast<std::uint64_t>(kib) * 1024;
      break;
    }
  }
  return facts;
}

std::uint64_t run_peak_estimate(const TileGeometry& geometry, std::int32_t out_width,
                                std::int32_t out_height) {
  constexpr std::uint64_t kBase = 100ULL << 20;  // the programs, the decoder, the muxer
  constexpr std::uint64_t kPerTilePixel = 420;   // x264's frames in flight, all their planes
  constexpr std::uint64_t kPerWallPixel = 4;     // a few stretched 4:2:0 frames
  // Negative sizes count as 0, since a plain cast to unsigned would make them huge. The result is
  // thus at least kBase, and plan_cut can divide by it.
  const auto positive = [](std::int64_t v) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0));
  };
  const std::uint64_t tile = positive(out_width) * positive(out_height);
  const std::uint64_t wall = positive(geometry.scaled_width) * positive(geometry.scaled_height);
  // Example: a 1920 x 1080 tile of a 3840 x 2160 wall gives 104,857,600 + 870,912,000 + 33,177,600
  // = 1,008,947,200 bytes, shown as "0.9 GB".
  return kBase + tile * kPerTilePixel + wall * kPerWallPixel;
}

namespace {

std::string gigabytes(std::uint64_t bytes) {
  std::ostringstream text;
  text.precision(1);
  text << std::fixed << static_cast<double>(bytes) / (1ULL << 30) << " GB";
  return text.str();
}

}  // namespace

CutPlan plan_cut(std::int32_t requested, const TileGeometry& geometry, std::int32_t out_width,
                 std::int32_t out_height, const MachineFacts& machine) {
  const std::int64_t tiles = std::max<std::int64_t>(geometry.tile_count, 1);
  if (requested >= 1) {
    const auto jobs = static_cast<std::int32_t>(std::min<std::int64_t>(requested, tiles));
    return {jobs, "同时切割 " + std::to_string(jobs) + " 块：按指定"};
  }
  const std::int32_t cores = std::max(machine.cores, 1);
  // Integer division rounded up: 15 cores give (15 + 4) / 5 = 3, 16 give 4.
  const std::int64_t by_cores = (cores + kCoresPerRun - 1) / kCoresPerRun;
  const std::uint64_t per_run = run_peak_estimate(geometry, out_width, out_height);
  const std::uint64_t budget = machine.available_bytes / 2;
  // With 8 GiB available and the run above, 4,294,967,296 / 1,008,947,200 gives 4. A budget
  // smaller than one run still allows one.
  const std::int64_t by_memory =
      machine.available_bytes == 0
          ? tiles
          : std::max<std::int64_t>(1, static_cast<std::int64_t>(budget / per_run));
  const std::int64_t jobs = std::min({tiles, by_cores, by_memory});
  std::string why;
  // Ties go to the tile count first, then to the cores. Unknown memory sets by_memory to the tile
  // count, so the memory text can't appear then.
  if (tiles <= by_cores && tiles <= by_memory)
    why = "共 " + std::to_string(tiles) + " 块，CPU 与内存都够";
  else if (by_memory < by_cores)
    why = "受内存限制：每块约 " + gigabytes(per_run) + "，可用内存 " +
          gigabytes(machine.available_bytes) + " 的一半";
  else
    why = "按 CPU：" + std::to_string(cores) + " 核，每块约用 " + std::to_string(kCoresPerRun) +
          " 核";
  return {static_cast<std::int32_t>(jobs), "同时切割 " + std::to_string(jobs) + " 块：" + why};
}

}  // namespace velmora::slicing
