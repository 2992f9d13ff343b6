/*
 * Compares two device scans, matching records by IP address, and describes the differences.
 * diff_scans yields one Change for each device that appeared, changed or vanished, and a changed
 * one carries its old record beside the new. Such a pair can go to changed_fields for member names
 * or to change_details for one readable line.
 */
#include "workflows/watch.hpp"

namespace velmora::workflows {

namespace {

const ScannedDevice* find_by_address(const std::vector<ScannedDevice>& list,
                                     const std::string& ip) {
  for (const auto& device : list)
    if (device.ip == ip) return &device;
  return nullptr;
}

}  // namespace

const char* change_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::appeared:
      return "appeared";
    case ChangeKind::vanished:
      return "vanished";
    case ChangeKind::changed:
      return "changed";
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return "";
}

// Appeared and changed devices come first, in the order of `after`; vanished ones follow in the
// order of `before`. A repeated IP is compared with its first entry in `before` only.
std::vector<Change> diff_scans(const std::vector<ScannedDevice>& before,
                               const std::vector<ScannedDevice>& after) {
  std::vector<Change> changes;
  for (const auto& device : after) {
    const ScannedDevice* old = find_by_address(before, device.ip);
    if (old == nullptr)
      changes.push_back({ChangeKind::appeared, device, std::nullopt});
    else if (!(*old == device))
      changes.push_back({ChangeKind::changed, device, *old});
  }
  for (const auto& device : before)
    if (find_by_address(after, device.ip) == nullptr)
      changes.push_back({ChangeKind::vanished, device, std::nullopt});
  return changes;
}

std::vector<std::string> changed_fields(const ScannedDevice& before, const ScannedDevice& after) {
  std::vector<std::string> fields;
  auto note = [&](bool differs, const char* name) {
    if (differs) fields.emplace_back(name);
  };
  note(before.ip != after.ip, "ip");
  note(before.group != after.group, "group");
  note(before.row != after.row, "row");
  note(before.col != after.col, "col");
  note(before.isMaster != after.isMaster, "isMaster");
  note(before.blendPct != after.blendPct, "blendPct");
  note(before.gamma != after.gamma, "gamma");
  return fields;
}

std::string gamma_text(double gamma) {
  return json::format_f64(gamma);
}

// Group 1 to 2 with blend 10 to 25 gives "group 1 -> 2, blend 10% -> 25%".
std::string change_details(const ScannedDevice& before, const ScannedDevice& after) {
  std::string text;
  auto add = [&](const std::string& what, const std::string& from, const std::string& to) {
    // The shown texts are compared, so two gammas that format alike add nothing.
    if (from == to) return;
    text += (text.empty() ? "" : ", ") + what + " " + from + " -> " + to;
  };
  add("group", std::to_string(before.group), std::to_string(after.group));
  add("position", position_text(before.row, before.col), position_text(after.row, after.col));
  add("master", before.isMaster ? "yes" : "no", after.isMaster ? "yes" : "no");
  add("blend", std::to_string(before.blendPct) + "%", std::to_string(after.blendPct) + "%");
  add("gamma", gamma_text(before.gamma), gamma_text(after.gamma));
  return text;
}

}  // namespace velmora::workflows
