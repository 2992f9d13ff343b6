// SPDX-License-Identifier: MIT
#pragma once
// Every group of the wall record through the engine (internal to src/serve): wall_groups, then
// wall_status of each group with the same scan, one request after another, each answered on the
// main loop. GET /api/v1/walls and the readiness feedback of OSC both survey this way.

#include <functional>
#include <optional>
#include <vector>

#include "runtime.hpp"

namespace velmora::serve {

// The wall_status answers of every group in wall_groups' order, or the first failure.
using SurveyDone = std::function<void(Outcome<std::vector<json::Value>> statuses)>;

// Runs the survey on `face`; `scan` (the device watch's latest) is every wall_status's devices,
// or nothing, and each command scans itself.
void survey_walls(Door& door, Face face, std::optional<json::Value> scan, SurveyDone done);

}  // namespace velmora::serve
