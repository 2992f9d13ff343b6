#pragma once
// Every event a command emits, declared once beside the commands: its name, the members of its
// payload and the commands that emit it. Commands emit by these names, `GET /api/v1/commands`
// and `GET /api/v1/event-types` list them, and `velmoractl events` prints them.
//
// A new event is declared here (a name constant and an entry in `event_types`), emitted through
// its constant, and listed with the commands that emit it; the event tests compare the list with
// the table.

#include <string_view>
#include <vector>

namespace velmora::events {

inline constexpr std::string_view kSliceProgress = "slice-progress";
inline constexpr std::string_view kUploadProgress = "upload-progress";
inline constexpr std::string_view kDistributeProgress = "distribute-progress";
inline constexpr std::string_view kDistributePlan = "distribute-plan";
inline constexpr std::string_view kDistributeSummary = "distribute-summary";
inline constexpr std::string_view kApplyProgress = "apply-progress";

struct EventType {
  std::string_view name;
  std::vector<std::string_view> payload;   // the payload object's member names
  std::vector<std::string_view> commands;  // the commands that emit it, in table order
  std::string_view description;
};

// Every declared event, in a stable order.
const std::vector<EventType>& event_types();

// The events `command` emits, in declaration order (empty for a command that emits none).
std::vector<std::string_view> emitted_by(std::string_view command);

}  // namespace velmora::events
