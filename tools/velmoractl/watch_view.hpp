// SPDX-License-Identifier: MIT
#pragma once
// How `velmoractl watch` shows a pass: a table for a terminal, JSON lines otherwise. The devices
// are scan_devices' records (or watch_scan's roster entries, which carry the same members) and
// the changes watch_scan's answer, taken as they come; the columns and the changes' details are
// the fields a scan reports (device_fields).

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "field_view.hpp"
#include "json_view.hpp"
#include "report.hpp"

namespace velmora::cli {

// One device record of a scan, with its place on the wall, by which the table orders it.
struct WatchedDevice {
  json::Value record;  // as scan_devices wrote it; the views read its fields from it
  std::string ip;
  std::int32_t group = 0;
  std::int32_t row = 0;
  std::int32_t col = 0;
};

inline WatchedDevice watched_device(const json::Value& record) {
  return WatchedDevice{record, text_at(record, "ip"), i32_at(record, "group"),
                       i32_at(record, "row"), i32_at(record, "col")};
}

inline std::vector<WatchedDevice> watched_devices(const json::Array& records) {
  std::vector<WatchedDevice> devices;
  for (const auto& record : records) devices.push_back(watched_device(record));
  return devices;
}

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

struct WatchChange {
  ChangeKind kind = ChangeKind::appeared;
  WatchedDevice device;               // as it is now (as it was last seen, when vanished)
  std::vector<WatchedDevice> before;  // changed only: the one it was
  std::vector<std::string> fields;    // changed only: the members that differ
};

// watch_scan's answer as one list: appearances (first seen, or back) and changes in the order of
// the new scan, then the devices that went offline with it ("vanished") in roster order.
inline std::vector<WatchChange> watch_changes(const std::vector<WatchedDevice>& current,
                                              const json::Value& comparison) {
  std::vector<WatchChange> changes;
  for (const auto& device : current) {
    for (const auto& item : items_at(comparison, "new"))
      if (text_at(item, "ip") == device.ip)
        changes.push_back({ChangeKind::appeared, device, {}, {}});
    for (const auto& item : items_at(comparison, "changed")) {
      if (text_at(item, "ip") != device.ip) continue;
      std::vector<std::string> fields;
      for (const auto& field : items_at(item, "fields"))
        if (const auto* name = field.get_if<std::string>()) fields.push_back(*name);
      const auto* before = member(item, "before");
      changes.push_back({ChangeKind::changed,
                         device,
                         {watched_device(before == nullptr ? json::Value() : *before)},
                         std::move(fields)});
    }
  }
  for (const auto& item : items_at(comparison, "offline"))
    changes.push_back({ChangeKind::vanished, watched_device(item), {}, {}});
  return changes;
}

// "blend 20% -> 35%, gamma 2.2 -> 1.8": the changed fields in compare_scans' order, the row and
// column together as the position. `fields` are the scan's (shown_fields of FieldsOf::scan).
inline std::string change_details(const std::vector<ShownField>& fields,
                                  const WatchChange& change) {
  if (change.before.empty()) return {};
  const json::Value& from = change.before.front().record;
  const json::Value& to = change.device.record;
  std::string text;
  auto add = [&](const std::string& what, const std::string& a, const std::string& b) {
    text += (text.empty() ? "" : ", ") + what + " " + a + " -> " + b;
  };
  bool position_told = false;
  for (const auto& changed : change.fields) {
    for (const auto& field : fields) {
      if (field.member != changed) continue;
      if (!field.position)
        add(field.name, value_text(from, field, {}), value_text(to, field, {}));
      else if (!std::exchange(position_told, true))
        add("position", position_of(from, fields), position_of(to, fields));
    }
  }
  return text;
}

// The wall now, one row per device the watch lists (by group, row and column, so that rows stay
// put between passes), marked "+" (appeared), "*" (changed) relative to the previous pass, or
// "-" for a device in `offline`, shown with what it last reported: "vanished" on the pass it
// went offline, "offline" after.
inline std::vector<std::string> watch_table(const std::vector<ShownField>& fields,
                                            const std::vector<WatchedDevice>& listed,
                                            const std::vector<std::string>& offline,
                                            const std::vector<WatchChange>& changes) {
  std::vector<WatchedDevice> sorted = listed;
  std::sort(sorted.begin(), sorted.end(), [](const WatchedDevice& a, const WatchedDevice& b) {
    return std::tie(a.group, a.row, a.col, a.ip) < std::tie(b.group, b.row, b.col, b.ip);
  });
  std::vector<std::vector<std::string>> rows;
  // A flag shows only when set, so that the one master stands out.
  const ValueStyle style{"yes", "", json::format_f64};
  auto row_of = [&](const char* mark, const WatchedDevice& d, std::string note) {
    std::vector<std::string> row{mark, d.ip};
    for (auto& cell : field_cells(d.record, fields, style)) row.push_back(std::move(cell));
    row.push_back(std::move(note));
    return row;
  };
  for (const auto& device : sorted) {
    const char* mark = " ";
    std::string note;
    if (std::find(offline.begin(), offline.end(), device.ip) != offline.end()) {
      mark = "-";
      note = "offline";
    }
    for (const auto& change : changes) {
      if (change.device.ip != device.ip) continue;
      if (change.kind == ChangeKind::appeared) {
        mark = "+";
        note = "appeared";
      } else if (change.kind == ChangeKind::changed) {
        mark = "*";
        note = change_details(fields, change);
      } else {
        note = "vanished";
      }
    }
    rows.push_back(row_of(mark, device, std::move(note)));
  }
  std::vector<std::string> headings{"", "ADDRESS"};
  for (const auto& name : field_names(fields)) headings.push_back(heading(name));
  headings.emplace_back();
  return text_table(headings, rows);
}

// {"pass":N,"change":"changed","device":{...},"before":{...}} ("before" for changes only).
inline std::string change_line(int pass, const WatchChange& change) {
  json::Record record{
      {"pass", pass}, {"change", change_name(change.kind)}, {"device", change.device.record}};
  if (!change.before.empty()) record.push_back({"before", change.before.front().record});
  return json::write_compact(record);
}

}  // namespace velmora::cli
