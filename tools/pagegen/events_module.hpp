// SPDX-License-Identifier: MIT
#pragma once
// The page's names of the backend's events and stages, written from what the commands declare
// (commands/events.hpp): the page subscribes and compares by these constants, so an event or a
// stage renamed or dropped beside the commands breaks the page's import at once instead of
// leaving a bar that never moves.

#include <string>
#include <string_view>

namespace velmora::pagegen {

// The constant the page imports for an event: "slice-progress" is SLICE_PROGRESS.
std::string constant_for(std::string_view event);
// The constant the page imports for a stage: "not_sent" is STAGE_NOT_SENT.
std::string stage_constant_for(std::string_view stage);

// The ES module the page imports (assets/events.js): one exported constant per declared event,
// one per stage, FINAL_STAGES, and STAGE_LABELS, each stage's label for the operator, by stage in
// a tile's order. The labels stand in it as one JSON object after `kStageLabelsIntro`, so a test
// can read them back.
std::string events_module();
inline constexpr std::string_view kStageLabelsIntro = "const labels = ";

}  // namespace velmora::pagegen
