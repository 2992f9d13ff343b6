// SPDX-License-Identifier: MIT
#pragma once
// The walls as the record keeps them: whether a group is ready for the show, and the plan that
// puts it back. Pure: the record (with the latest scan and file lists noted), values out.
//
// A cell is a place of the group's matrix. The device recorded first at a place owns it; another
// address answering there has replaced it. Ready: every place has exactly one online device, no
// drift, its tile present with its size (when the file lists were asked) and no missed cue.
// Unknown settings (neither read by a scan nor sent by this console) are reported and never
// count against readiness.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "walls/record.hpp"

namespace velmora::workflows {

// The issue codes of a cell, heaviest first.
inline constexpr std::string_view kIssueEmpty = "empty";
inline constexpr std::string_view kIssueConflict = "conflict";
inline constexpr std::string_view kIssueOffline = "offline";
inline constexpr std::string_view kIssueReplaced = "replaced";
inline constexpr std::string_view kIssueDrift = "drift";
inline constexpr std::string_view kIssueMissingTile = "missing_tile";
inline constexpr std::string_view kIssueMissedCue = "missed_cue";
inline constexpr std::string_view kIssueUnknown = "unknown";

struct Drift {
  std::size_t field = 0;
  json::Value intended;
  json::Value observed;
};

struct ContentStatus {
  std::optional<std::string> expected;
  std::optional<bool> present;
  std::optional<bool> size_matches;
};

struct CellStatus {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::optional<std::string> ip;  // the device answering there, else the owner, else none
  bool online = false;
  std::vector<Drift> drift;
  std::vector<std::size_t> unknown;
  ContentStatus content;
  std::optional<walls::Cue> missed_cue;
  std::optional<std::string> replaces;
  std::vector<std::string_view> issues;
  std::string text;
  bool ready() const;
};

struct WallStatus {
  std::int32_t group = 0;
  bool ready = false;
  std::vector<std::string> problems;
  std::string summary;
  std::vector<CellStatus> cells;
};

// The group's status from the record. `files_asked`: the devices' file lists were read just now,
// so a tile's presence and size are known.
WallStatus wall_status(const walls::Record& record, std::int32_t group, bool files_asked);

json::Value to_json(const WallStatus& status);

// What the record holds of one device, for `wall_record`.
json::Value device_record_json(const walls::Device& device);

// A setting's label in the operator's words ("伽马").
std::string_view field_label(std::size_t field);

// ---------------------------------------------------------------- putting it back

struct RestoreOptions {
  bool adopt = false;    // a device answering at a recorded place takes the place's record
  bool content = false;  // upload missing or wrong-sized tiles that are still on disk
  bool cue = false;      // re-send the last global command to each device that missed it
  bool all = false;      // every online device's known settings, drift or not
};

struct RestoreUpload {
  std::string name;
  std::uint64_t bytes = 0;
  std::string path;
};

struct RestoreStep {
  std::string ip;
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::optional<std::string> adopted_from;
  std::vector<std::string> messages;  // the device lines, compact JSON
  std::vector<RestoreUpload> uploads;
  std::optional<std::string> cue;  // the datagram
  bool empty() const { return messages.empty() && uploads.empty() && !cue; }
};

// Whether a file the record names is still on disk with that size.
using FileCheck = std::function<bool(const std::string& path, std::uint64_t bytes)>;

// One step per online device of the group, in row order. Settings: for drift, the drifted fields
// one command each; for an adopted device or `all`, one "SET_CONFIG" message when all sixteen
// are known, else one command per known field.
std::vector<RestoreStep> restore_plan(const walls::Record& record, const WallStatus& status,
                                      const RestoreOptions& options, const FileCheck& exists);

// How one step went.
struct RestoreResult {
  RestoreStep step;
  std::string result;  // "sent", "would_send", "nothing", "failed"
  std::string error;
  FailureKind kind = FailureKind::internal;
};

// What the restore asks of the wall.
struct RestoreSenders {
  std::function<Status(const std::string& ip, const std::string& message)> message;
  std::function<Status(const std::string& ip, const std::string& path)> upload;
  std::function<Status(const std::string& ip, const std::string& datagram)> datagram;
};

using RestoreProgress =
    std::function<void(const RestoreResult& result, std::size_t done, std::size_t total)>;

// Runs the steps in order (nothing is sent on a dry run). A device stops at its first failure;
// the others still take theirs. Once `stop` is requested the rest are failed as cancelled.
std::vector<RestoreResult> run_restore(const std::vector<RestoreStep>& steps, bool dry_run,
                                       const RestoreSenders& send, const RestoreProgress& progress,
                                       std::stop_token stop);

// What the run changes in the record: adoptions, tiles stored again, cues delivered.
void note_restored(walls::Record& record, std::int32_t group,
                   const std::vector<RestoreResult>& results, const walls::Origin& origin);

// The answer of `restore_wall`, and its one outcome: any failed device fails it (kind partial
// when others took theirs, cancelled when stopped).
json::Value restore_json(std::int32_t group, bool dry_run,
                         const std::vector<RestoreResult>& results);
Status restore_outcome(const std::vector<RestoreResult>& results);

}  // namespace velmora::workflows
