#pragma once
// What changed on the wall between two scans, as a table for a terminal and as JSON lines.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "workflows/report.hpp"
#include "workflows/wall.hpp"

namespace velmora::workflows {

enum class ChangeKind { appeared, vanished, changed };

inline const char* change_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::appeared:
      return "appeared";
    case ChangeKind::vanished:
      return "vanished";
    case ChangeKind::changed:
      return "changed";
  }
  return "";
}

struct Change {
  ChangeKind kind = ChangeKind::appeared;
  ScannedDevice device;                 // as it is now (as it was last seen, when vanished)
  std::optional<ScannedDevice> before;  // changed only
  bool operator==(const Change&) const = default;
};

// Devices are told apart by address, as the console does everywhere. Appearances and changes
// come in the order of the new scan, then the vanished devices in the order of the old one.
inline std::vector<Change> diff_scans(const std::vector<ScannedDevice>& before,
                                      const std::vector<ScannedDevice>& after) {
  auto find = [](const std::vector<ScannedDevice>& list, const std::string& ip) {
    const ScannedDevice* found = nullptr;
    for (const auto& device : list)
      if (device.ip == ip) {
        found = &device;
        break;
      }
    return found;
  };
  std::vector<Change> changes;
  for (const auto& device : after) {
    const ScannedDevice* old = find(before, device.ip);
    if (old == nullptr)
      changes.push_back({ChangeKind::appeared, device, std::nullopt});
    else if (!(*old == device))
      changes.push_back({ChangeKind::changed, device, *old});
  }
  for (const auto& device : before)
    if (find(after, device.ip) == nullptr)
      changes.push_back({ChangeKind::vanished, device, std::nullopt});
  return changes;
}

inline std::string gamma_text(double gamma) {
  return json::format_f64(gamma);
}

// "blend 20% -> 35%, gamma 2.2 -> 1.8": the fields that differ, in table order.
inline std::string change_details(const ScannedDevice& before, const ScannedDevice& after) {
  std::string text;
  auto add = [&](const std::string& what, const std::string& from, const std::string& to) {
    if (from == to) return;
    text += (text.empty() ? "" : ", ") + what + " " + from + " -> " + to;
  };
  add("group", std::to_string(before.group), std::to_string(after.group));
  add("position", position_text(before.row, before.col), position_text(after.row, after.col));
  add("master", before.is_master ? "yes" : "no", after.is_master ? "yes" : "no");
  add("blend", std::to_string(before.blend_pct) + "%", std::to_string(after.blend_pct) + "%");
  add("gamma", gamma_text(before.gamma), gamma_text(after.gamma));
  return text;
}

// The wall now, one row per device (by group, row and column), marked "+" (appeared), "*" (changed)
// or "-" (vanished, shown with what it last reported) relative to the previous pass.
inline std::vector<std::string> watch_table(const std::vector<ScannedDevice>& current,
                                            const std::vector<Change>& changes) {
  // By place on the wall rather than by order of reply, so that rows stay put between passes.
  std::vector<ScannedDevice> sorted = current;
  std::sort(sorted.begin(), sorted.end(), [](const ScannedDevice& a, const ScannedDevice& b) {
    return std::tie(a.group, a.row, a.col, a.ip) < std::tie(b.group, b.row, b.col, b.ip);
  });
  std::vector<std::vector<std::string>> rows;
  auto row_of = [](const char* mark, const ScannedDevice& d, std::string note) {
    return std::vector<std::string>{mark,
                                    d.ip,
                                    std::to_string(d.group),
                                    position_text(d.row, d.col),
                                    d.is_master ? "yes" : "",
                                    std::to_string(d.blend_pct) + "%",
                                    gamma_text(d.gamma),
                                    std::move(note)};
  };
  for (const auto& device : sorted) {
    const char* mark = " ";
    std::string note;
    for (const auto& change : changes) {
      if (change.device.ip != device.ip) continue;
      if (change.kind == ChangeKind::appeared) {
        mark = "+";
        note = "appeared";
      } else if (change.kind == ChangeKind::changed && change.before) {
        mark = "*";
        note = change_details(*change.before, device);
      }
    }
    rows.push_back(row_of(mark, device, std::move(note)));
  }
  for (const auto& change : changes)
    if (change.kind == ChangeKind::vanished) rows.push_back(row_of("-", change.device, "vanished"));
  return text_table({"", "ADDRESS", "GROUP", "POSITION", "MASTER", "BLEND", "GAMMA", ""}, rows);
}

inline json::Value device_json(const ScannedDevice& d) {
  return json::Record{{"ip", d.ip},      {"group", d.group},        {"row", d.row},
                      {"col", d.col},    {"isMaster", d.is_master}, {"blendPct", d.blend_pct},
                      {"gamma", d.gamma}};
}

// {"pass":N,"change":"changed","device":{...},"before":{...}} ("before" for changes only).
inline std::string change_line(int pass, const Change& change) {
  json::Record record{
      {"pass", pass}, {"change", change_name(change.kind)}, {"device", device_json(change.device)}};
  if (change.before) record.push_back({"before", device_json(*change.before)});
  return json::write_compact(record);
}

}  // namespace velmora::workflows
