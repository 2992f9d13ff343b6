// SPDX-License-Identifier: MIT
#pragma once
// The walls as the service tells them to show controllers: each group's readiness from the
// wall record's own wall_status answer (GET /api/v1/walls, OSC /velmora/wall/status), and the
// changes of readiness between two surveys (OSC /velmora/wall/ready feedback). Pure: the service
// runs the commands and hands their answers here; nothing here decides what "ready" means.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace velmora::serve {

// The arguments of wall_status for a group: the device watch's latest scan as its devices when
// there is one (else the command scans itself).
json::Value wall_status_arguments(std::int64_t group, const std::optional<json::Value>& scan);

// One group's readiness as its wall_status answer tells it.
struct WallReadiness {
  std::int64_t group = 0;
  bool ready = false;
  std::string summary;  // the backend's own text ("组 1 就绪")
};
WallReadiness readiness_of(const json::Value& status);

// What GET /api/v1/walls answers: [{"group","ready","summary","problems"}, …] in the order of
// the answers (wall_groups' order, ascending).
json::Value walls_list(const std::vector<json::Value>& statuses);

// The groups' readiness from one survey to the next.
class ReadinessTally {
 public:
  // Takes one survey of every group and answers what a tally light must be told: every group
  // after the first survey, then the groups that are new or whose readiness changed. A group
  // that left the record is forgotten, so that it is told again when it comes back.
  std::vector<WallReadiness> record(const std::vector<WallReadiness>& survey);

 private:
  bool surveyed_ = false;
  std::map<std::int64_t, bool> ready_;
};

}  // namespace velmora::serve
