// SPDX-License-Identifier: MIT
#pragma once
// The wall as a scan shows it, and the plan that maps a group's tiles to its devices.
//
// Pure: values in, values out. Distribution refuses a group whose positions do not form a full
// rows x cols matrix before anything is cut, so every problem is found here, from one scan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "discovery/discovery.hpp"

namespace velmora::workflows {

// One device of a scan: discovery's own record.
using ScannedDevice = discovery::DeviceInfo;

// "(r,c)", the way the console writes positions everywhere.
std::string position_text(std::int32_t row, std::int32_t col);

// Scans the network (a broadcast: run only where that is allowed) and reads the answers.
// Failure: "the scan failed: " and the scan's own message.
Outcome<std::vector<ScannedDevice>> scan_wall();

// Reads the success value of `scan_devices` (an array of device objects) with discovery's reader.
Outcome<std::vector<ScannedDevice>> devices_from_scan(const json::Value& result);

std::vector<ScannedDevice> devices_of_group(const std::vector<ScannedDevice>& devices,
                                            std::int32_t group);

// The matrix a group spans: its largest row and column (both count from 1).
struct MatrixSize {
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  bool operator==(const MatrixSize&) const = default;
};

MatrixSize matrix_of(const std::vector<ScannedDevice>& members);

// One tile of the wall and the device that shows it. `index` is the slicer's running number:
// tiles counted from 1, row by row, left to right.
struct TileAssignment {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::int32_t index = 0;
  ScannedDevice device;
  bool operator==(const TileAssignment&) const = default;
};

struct WallPlan {
  std::int32_t group = 0;
  MatrixSize size;
  std::vector<TileAssignment> tiles;  // in index order, one per tile
};

// A problem of a wall in the words of each face: `text` as the command line and the service's
// clients read it, `operator_text` for the window's operator, who reads Chinese and has no
// command-line options to choose from.
struct WallProblem {
  std::string text;
  std::string operator_text;
  bool operator==(const WallProblem&) const = default;
};

// Every problem of a group's layout, one each; empty when the group forms a full matrix.
std::vector<WallProblem> wall_problems(const std::vector<ScannedDevice>& members,
                                       std::int32_t group);
// Their texts, one sentence each.
std::vector<std::string> layout_problems(const std::vector<ScannedDevice>& members,
                                         std::int32_t group);

// The group's problems joined for the window's operator: "组 1：(3,3) 无设备；…".
std::string operator_refusal(std::int32_t group, const std::vector<WallProblem>& problems);

// The group's wall, or every reason why it is not one (one per line).
Outcome<WallPlan> plan_wall(const std::vector<ScannedDevice>& scanned, std::int32_t group);

// The blend width to cut with when none is given: the one every device of the wall uses.
Outcome<std::int32_t> common_blend(const WallPlan& plan);
// The disagreement `common_blend` refuses, in both faces' words; none when the devices agree.
std::optional<WallProblem> blend_problem(const WallPlan& plan);

// ---------------------------------------------------------------- the wall map

// One place of a group's matrix and every device that claims it, in scan order.
struct WallCell {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::vector<std::string> claimants;
  bool operator==(const WallCell&) const = default;
};

// A group's wall as the operator sees it before distributing: its matrix, its places, its
// common blend width and every reason a distribution would refuse it (the blend disagreement
// included), so every face draws the same map from one rule.
struct WallLayout {
  std::int32_t group = 0;
  MatrixSize size;
  std::optional<std::int32_t> blend;  // absent when the devices disagree or there are none
  // Every place in row order. A matrix larger than `kWallLayoutCells` places (a device reporting
  // a far-off position) lists only its claimed places, so a map is never thousands of holes.
  std::vector<WallCell> cells;
  std::vector<WallProblem> problems;
};

inline constexpr std::int64_t kWallLayoutCells = 4096;

// With `chosen_blend`, the width a distribution would cut with: the devices' disagreement about
// theirs is then no problem, and the layout's blend is the chosen one.
WallLayout wall_layout(const std::vector<ScannedDevice>& scanned, std::int32_t group,
                       std::optional<std::int32_t> chosen_blend = std::nullopt);

// The last component of a path as text ("a/b/c.mp4" -> "c.mp4").
std::string base_name(std::string_view path);

// Judges a device's LIST_FILES reply: the tile must be there under its name with its size.
Status check_listing(std::string_view reply, std::string_view name, std::uint64_t size);

}  // namespace velmora::workflows
