#include "commands/events.hpp"

#include <algorithm>
#include <utility>

namespace velmora::events {

const std::vector<std::string_view>& tile_stages() {
  static const std::vector<std::string_view> stages{
      stage::kPlanned, stage::kCutting, stage::kCut,       stage::kUploading, stage::kVerifying,
      stage::kDone,    stage::kFailed,  stage::kCancelled, stage::kNotSent};
  return stages;
}

std::string_view stage_label(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> labels[] = {
      {stage::kPlanned, "等待"},     {stage::kCutting, "切割中"},
      {stage::kCut, "已切割"},       {stage::kUploading, "上传中"},
      {stage::kVerifying, "核对中"}, {stage::kDone, "完成"},
      {stage::kFailed, "失败"},      {stage::kCancelled, kCancelledText},
      {stage::kNotSent, "未发送"},   {stage::kConnecting, "连接中"},
  };
  for (const auto& [stage_name, label] : labels)
    if (stage_name == name) return label;
  return {};
}

const std::vector<std::string_view>& final_stages() {
  static const std::vector<std::string_view> stages{stage::kDone, stage::kFailed,
                                                    stage::kCancelled};
  return stages;
}

const std::vector<std::string_view>& restore_stages() {
  static const std::vector<std::string_view> stages{stage::kSent,    stage::kWouldSend,
                                                    stage::kNothing, stage::kDone,
                                                    stage::kFailed,  stage::kCancelled};
  return stages;
}

const std::vector<std::string_view>& upload_stages() {
  static const std::vector<std::string_view> stages{stage::kConnecting, stage::kDone,
                                                    stage::kFailed, stage::kCancelled};
  return stages;
}

const std::vector<std::string_view>& page_stages() {
  static const std::vector<std::string_view> stages = [] {
    std::vector<std::string_view> all = tile_stages();
    for (std::string_view stage : upload_stages())
      if (std::find(all.begin(), all.end(), stage) == all.end()) all.push_back(stage);
    return all;
  }();
  return stages;
}

std::string_view final_stage(std::optional<FailureKind> failure) {
  if (!failure) return stage::kDone;
  return *failure == FailureKind::cancelled ? stage::kCancelled : stage::kFailed;
}

const std::vector<EventType>& event_types() {
  // The progress of one step: ProgressPayload's members.
  static const std::vector<EventType> declared{
      {kSliceProgress,
       {"current", "total", "message", "jobId"},
       {"slice_video", "distribute_video"},
       "FFmpeg's progress through the tiles: tiles cut of all tiles, and the tile in hand; jobId "
       "only for a call with a jobId",
       final_stages()},
      {kUploadProgress,
       {"current", "total", "message", "jobId", "ip", "stage", "address"},
       {"send_file_to_device"},
       "Bytes sent of the file's size while a device receives it; jobId and the device's ip "
       "only for a call with a jobId, whose first event (but the window's) is stage "
       "\"connecting\" with the address it connects to",
       upload_stages()},
      {kApplyProgress,
       {"current", "total", "message", "ip", "row", "col", "sent", "failedCommand", "error",
        "jobId"},
       {"apply_snapshot", "apply_stored_snapshot"},
       "Devices done of the snapshot's devices, with the last device's place, the commands it "
       "took, the one it refused and why; jobId only for a call with a jobId",
       final_stages()},
      {kRestoreProgress,
       {"current", "total", "message", "ip", "stage", "jobId"},
       {"restore_wall"},
       "Devices done of the devices a wall restore puts back, with how the last one went; jobId "
       "only for a call with a jobId",
       restore_stages()},
      {kDistributePlan,
       {"jobId", "group", "rows", "cols", "blendPct", "cutJobs", "cutPlan", "frameRate", "parallel",
        "tiles"},
       {"distribute_video"},
       "The wall a distribution fills: its size, blend and each tile's place and device; how many "
       "tiles are cut at once and why, the tiles' frame rate, the devices receiving at once",
       {}},
      {kDistributeProgress,
       {"jobId", "ip", "row", "col", "stage", "current", "total", "message", "step", "state",
        "attempt", "bytes", "sent", "file", "seconds", "error"},
       {"distribute_video"},
       "One device's tile: its stage and bytes (\"state\" repeats the stage, for the clients "
       "that read it)",
       tile_stages()},
      {kDistributeSummary,
       {"jobId", "group", "rows", "cols", "blendPct", "scanSeconds", "sliceSeconds", "totalSeconds",
        "cancelled", "refusal", "sliceError", "tiles"},
       {"distribute_video"},
       "How a distribution ended, whatever the end: each tile's file, bytes, attempts and state, "
       "and the time each step took",
       tile_stages()},
      {kWallRecordProblem,
       {"message"},
       {"scan_devices", "send_tcp_command", "send_tcp_query", "broadcast_global_command",
        "send_device_config", "apply_snapshot", "apply_stored_snapshot", "send_file_to_device",
        "distribute_video"},
       "The wall record could not be read or written after the command; its own answer is "
       "unchanged. Told once until the record is written again",
       {}},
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
