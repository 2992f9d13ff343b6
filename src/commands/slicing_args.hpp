#pragma once
// Arguments the slicing and distribution commands share: the tiles' frame rate and the number of
// FFmpeg runs at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "slicing/tile_plan.hpp"

namespace velmora {

// "source" or one of the fixed rates, as a text or a number.
template <>
struct ArgDecoder<slicing::FrameRateChoice> {
  static Outcome<slicing::FrameRateChoice> decode(const json::Node& node) {
    if (node.kind == json::Node::Kind::string) return slicing::parse_frame_rate(node.string);
    VELMORA_ASSIGN_OR_RETURN(std::int32_t fps, json::as_i32(node));
    return slicing::parse_frame_rate(std::to_string(fps));
  }
};

// More runs at once than this gains nothing on any machine the console runs on.
inline constexpr std::int32_t kMostCutJobs = 64;

// 0 (automatic) to kMostCutJobs, with the bridge's error for anything else.
inline Status check_cut_jobs(const OptionalKey<std::int32_t>& jobs, std::string_view command,
                             std::string_view key) {
  if (!jobs.value || (*jobs.value >= 0 && *jobs.value <= kMostCutJobs)) return ok_status();
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: " + std::to_string(*jobs.value) + " is not between 0 (automatic) and " +
                  std::to_string(kMostCutJobs),
              FailureKind::invalid_argument);
}

}  // namespace velmora
