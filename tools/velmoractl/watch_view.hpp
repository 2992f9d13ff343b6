#pragma once
// How `velmoractl watch` shows a pass: a table for a terminal, JSON lines otherwise.

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "report.hpp"
#include "workflows/watch.hpp"

namespace velmora::cli {

// The wall now, one row per device (by group, row and column), marked "+" (appeared), "*" (changed)
// or "-" (vanished, shown with what it last reported) relative to the previous pass.
inline std::vector<std::string> watch_table(const std::vector<workflows::ScannedDevice>& current,
                                            const std::vector<workflows::Change>& changes) {
  using workflows::ChangeKind;
  using workflows::ScannedDevice;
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
                                    workflows::position_text(d.row, d.col),
                                    d.isMaster ? "yes" : "",
                                    std::to_string(d.blendPct) + "%",
                                    workflows::gamma_text(d.gamma),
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
        note = workflows::change_details(*change.before, device);
      }
    }
    rows.push_back(row_of(mark, device, std::move(note)));
  }
  for (const auto& change : changes)
    if (change.kind == ChangeKind::vanished) rows.push_back(row_of("-", change.device, "vanished"));
  return text_table({"", "ADDRESS", "GROUP", "POSITION", "MASTER", "BLEND", "GAMMA", ""}, rows);
}

// {"pass":N,"change":"changed","device":{...},"before":{...}} ("before" for changes only).
inline std::string change_line(int pass, const workflows::Change& change) {
  json::Record record{{"pass", pass},
                      {"change", workflows::change_name(change.kind)},
                      {"device", discovery::to_json(change.device)}};
  if (change.before) record.push_back({"before", discovery::to_json(*change.before)});
  return json::write_compact(record);
}

}  // namespace velmora::cli
