#pragma once
// How many tiles a slicing job cuts at the same time. A tile's FFmpeg run decodes and stretches
// the whole source on a few threads and leaves most cores of a large machine idle; several runs
// side by side fill them. Each run needs its own memory, so the count is bounded by the cores and
// by a share of the memory the system has available, and is never below one.

#include <cstdint>
#include <string>

#include "slicing/tile_plan.hpp"

namespace velmora::slicing {

// What the plan reads from the machine.
struct MachineFacts {
  std::int32_t cores = 1;
  std::uint64_t available_bytes = 0;  // MemAvailable; 0 when unknown
};

// The online processors and /proc/meminfo's MemAvailable, read now.
MachineFacts machine_facts();

// Cores one run is counted for. Alone a 1080p tile's run keeps five to six busy (CPU ÷ wall 5.9 to
// 6.1 on 15 cores), so runs at the cores ÷ 5, rounded up, already ask for a little more than the
// machine has; a fourth run beside three on 15 cores only adds its memory.
inline constexpr std::int32_t kCoresPerRun = 5;

// The peak resident memory of one tile's FFmpeg run, from the stretched wall and the tile size:
// x264's frames in flight for the tile dominate, the stretched frames add a few copies. Measured
// with Debian's FFmpeg and libx264 (preset fast, automatic threads) at 1080p tiles of walls from
// 2 x 2 to 4 x 4: 0.99 to 1.06 GB.
std::uint64_t run_peak_estimate(const TileGeometry& geometry, std::int32_t out_width,
                                std::int32_t out_height);

struct CutPlan {
  std::int32_t jobs = 1;
  std::string reason;  // for the operator: how many at once, and what decided it
};

// `requested` 1 or more is taken as asked (at most the tile count); 0 is automatic: the fewest of
// the tile count, the cores ÷ kCoresPerRun (rounded up), and half the available memory ÷ one
// run's estimate. An unknown amount of memory does not bound it.
CutPlan plan_cut(std::int32_t requested, const TileGeometry& geometry, std::int32_t out_width,
                 std::int32_t out_height, const MachineFacts& machine);

}  // namespace velmora::slicing
