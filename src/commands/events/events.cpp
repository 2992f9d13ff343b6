#include "commands/events.hpp"

#include <algorithm>

namespace velmora::events {

const std::vector<EventType>& event_types() {
  // The progress of one step: ProgressPayload's members.
  static const std::vector<EventType> declared{
      {kSliceProgress,
       {"current", "total", "message"},
       {"slice_video", "distribute_video"},
       "FFmpeg's progress through the tiles: tiles cut of all tiles, and the tile in hand"},
      {kUploadProgress,
       {"current", "total", "message"},
       {"send_file_to_device"},
       "Bytes sent of the file's size while a device receives it"},
      {kApplyProgress,
       {"current", "total", "message", "ip", "row", "col", "sent", "failedCommand", "error"},
       {"apply_snapshot"},
       "Devices done of the snapshot's devices, with the last device's place, the commands it "
       "took, the one it refused and why"},
      {kDistributePlan,
       {"jobId", "group", "rows", "cols", "blendPct", "tiles"},
       {"distribute_video"},
       "The wall a distribution fills: its size, blend and each tile's place and device"},
      {kDistributeProgress,
       {"jobId", "ip", "row", "col", "stage", "current", "total", "message", "step", "state",
        "attempt", "bytes", "sent", "file", "seconds", "error"},
       {"distribute_video"},
       "One device's tile: its stage (planned, cutting, uploading, verifying, done, failed) and "
       "bytes"},
      {kDistributeSummary,
       {"jobId", "group", "rows", "cols", "blendPct", "scanSeconds", "sliceSeconds", "totalSeconds",
        "cancelled", "refusal", "sliceError", "tiles"},
       {"distribute_video"},
       "How a distribution ended, whatever the end: each tile's file, bytes, attempts and state, "
       "and the time each step took"},
  };
  return declared;
}

std::vector<std::string_view> emitted_by(std::string_view command) {
  std::vector<std::string_view> names;
  for (const EventType& event : event_types())
    if (std::find(event.commands.begin(), event.commands.end(), command) != event.commands.end())
      names.push_back(event.name);
  return names;
}

}  // namespace velmora::events
