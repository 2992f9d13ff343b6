// SPDX-License-Identifier: MIT
#pragma once
// Every event a command emits, declared once beside the commands: its name, the members of its
// payload and the commands that emit it. Commands emit by these names, `GET /api/v1/commands`
// and `GET /api/v1/event-types` list them, and `velmoractl events` prints them.
//
// A new event is declared here (a name constant and an entry in `event_types`), emitted through
// its constant, and listed with the commands that emit it; the event tests compare the list with
// the table.

#include <optional>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"

namespace velmora::events {

inline constexpr std::string_view kSliceProgress = "slice-progress";
inline constexpr std::string_view kUploadProgress = "upload-progress";
inline constexpr std::string_view kDistributeProgress = "distribute-progress";
inline constexpr std::string_view kDistributePlan = "distribute-plan";
inline constexpr std::string_view kDistributeSummary = "distribute-summary";
inline constexpr std::string_view kApplyProgress = "apply-progress";
inline constexpr std::string_view kRestoreProgress = "restore-progress";
inline constexpr std::string_view kWallRecordProblem = "wall-record-problem";

// The one vocabulary of the "stage" member: a tile of a distribution passes through these
// (distribute-progress, and each tile of distribute-summary), and a job's final event names one
// of the last three it can end in. Every face reads these names; none spells its own.
namespace stage {
inline constexpr std::string_view kPlanned = "planned";      // on the wall, not cut yet
inline constexpr std::string_view kCutting = "cutting";      // FFmpeg is cutting its tile
inline constexpr std::string_view kCut = "cut";              // cut, waiting for an upload slot
inline constexpr std::string_view kUploading = "uploading";  // being sent (a retry too)
inline constexpr std::string_view kVerifying = "verifying";  // the device's file list is checked
inline constexpr std::string_view kDone = "done";            // stored and listed whole
inline constexpr std::string_view kFailed = "failed";        // gave up, with the reason
inline constexpr std::string_view kCancelled = "cancelled";  // stopped by a cancel
inline constexpr std::string_view kNotSent = "not_sent";     // never sent: the cut failed
// An upload job waits for its device to accept the connection (upload-progress, with the
// "address" it connects to).
inline constexpr std::string_view kConnecting = "connecting";
// How one device of a wall restore went (restore-progress).
inline constexpr std::string_view kSent = "sent";             // everything delivered
inline constexpr std::string_view kWouldSend = "would_send";  // a dry run: listed, not sent
inline constexpr std::string_view kNothing = "nothing";       // nothing to put back
}  // namespace stage

// What a request stopped by a cancel, or by the engine's stop before it ran, is answered with.
inline constexpr std::string_view kCancelledText = "已取消";

// Every stage of a tile, in the order a tile passes through them.
const std::vector<std::string_view>& tile_stages();
// How the operator reads a tile's stage ("uploading" is "上传中"); empty for no stage.
std::string_view stage_label(std::string_view stage);
// The stages a job's final event can name: done, failed, cancelled.
const std::vector<std::string_view>& final_stages();
// Every stage of a restored device, then the final ones.
const std::vector<std::string_view>& restore_stages();
// The stages of an upload job: connecting, then the final ones.
const std::vector<std::string_view>& upload_stages();
// Every stage the page shows: a tile's, then the others that have a label.
const std::vector<std::string_view>& page_stages();
// The final stage of a job that ended with `failure` (none: done).
std::string_view final_stage(std::optional<FailureKind> failure);
// The final stage of a job that ended with `outcome`.
template <class T>
std::string_view final_stage(const Outcome<T>& outcome) {
  return final_stage(outcome ? std::nullopt : std::optional<FailureKind>(outcome.kind()));
}

struct EventType {
  std::string_view name;
  std::vector<std::string_view> payload;   // the payload object's member names
  std::vector<std::string_view> commands;  // the commands that emit it, in table order
  std::string_view description;
  std::vector<std::string_view> stages;  // the values its "stage" member takes
};

// Every declared event, in a stable order.
const std::vector<EventType>& event_types();

// The events `command` emits, in declaration order (empty for a command that emits none).
std::vector<std::string_view> emitted_by(std::string_view command);

}  // namespace velmora::events
