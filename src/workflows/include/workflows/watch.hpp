// SPDX-License-Identifier: MIT
#pragma once
// What changed on the wall between two scans.

#include <optional>
#include <string>
#include <vector>

#include "workflows/wall.hpp"

namespace velmora::workflows {

enum class ChangeKind { appeared, vanished, changed };

const char* change_name(ChangeKind kind);

struct Change {
  ChangeKind kind = ChangeKind::appeared;
  ScannedDevice device;                 // as it is now (as it was last seen, when vanished)
  std::optional<ScannedDevice> before;  // changed only
  bool operator==(const Change&) const = default;
};

// Devices are told apart by address, as the console does everywhere. Appearances and changes
// come in the order of the new scan, then the vanished devices in the order of the old one.
std::vector<Change> diff_scans(const std::vector<ScannedDevice>& before,
                               const std::vector<ScannedDevice>& after);

// The members that differ, by their wire names, in the order of a device record.
std::vector<std::string> changed_fields(const ScannedDevice& before, const ScannedDevice& after);

// A gamma as the scan reports it, in its shortest form ("2.2").
std::string gamma_text(double gamma);

// "blend 20% -> 35%, gamma 2.2 -> 1.8": the fields that differ, in table order.
std::string change_details(const ScannedDevice& before, const ScannedDevice& after);

}  // namespace velmora::workflows
