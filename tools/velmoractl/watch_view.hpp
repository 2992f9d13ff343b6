#pragma once
// How `velmoractl watch` shows a pass: a table for a terminal, JSON lines otherwise. The devices
// are scan_devices' records (or watch_scan's roster entries, which carry the same members) and
// the changes watch_scan's answer, taken as they come.

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "json_view.hpp"
#include "report.hpp"

namespace velmora::cli {

// One device record of a scan, with the fields a view shows.
struct WatchedDevice {
  json::Value record;  // as scan_devices wrote it
  std::string ip;
  std::int32_t group = 0;
  std::int32_t row = 0;
  std::int32_t col = 0;
  bool is_master = false;
  std::int32_t blend = 0;
  double gamma = 0;
};

inline WatchedDevice watched_device(const json::Value& record) {
  return WatchedDevice{record,
                       text_at(record, "ip"),
                       i32_at(record, "group"),
                       i32_at(record, "row"),
                       i32_at(record, "col"),
                       flag_at(record, "isMaster"),
                       i32_at(record, "blendPct"),
                       number_at(record, "gamma")};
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

inline std::string position_text(std::int32_t row, std::int32_t col) {
  return "(" + std::to_string(row) + "," + std::to_string(col) + ")";
}

// "blend 20% -> 35%, gamma 2.2 -> 1.8": the changed fields in the record's order.
inline std::string change_details(const WatchChange& change) {
  if (change.before.empty()) return {};
  const WatchedDevice& from = change.before.front();
  const WatchedDevice& to = change.device;
  std::string text;
  auto add = [&](const std::string& what, const std::string& a, const std::string& b) {
    text += (text.empty() ? "" : ", ") + what + " " + a + " -> " + b;
  };
  bool position_told = false;
  for (const auto& field : change.fields) {
    if (field == "group") add("group", std::to_string(from.group), std::to_string(to.group));
    if ((field == "row" || field == "col") && !position_told) {
      add("position", position_text(from.row, from.col), position_text(to.row, to.col));
      position_told = true;
    }
    if (field == "isMaster")
      add("master", from.is_master ? "yes" : "no", to.is_master ? "yes" : "no");
    if (field == "blendPct")
      add("blend", std::to_string(from.blend) + "%", std::to_string(to.blend) + "%");
    if (field == "gamma") add("gamma", json::format_f64(from.gamma), json::format_f64(to.gamma));
  }
  return text;
}

// The wall now, one row per device the watch lists (by group, row and column, so that rows stay
// put between passes), marked "+" (appeared), "*" (changed) relative to the previous pass, or
// "-" for a device in `offline`, shown with what it last reported: "vanished" on the pass it
// went offline, "offline" after.
inline std::vector<std::string> watch_table(const std::vector<WatchedDevice>& listed,
                                            const std::vector<std::string>& offline,
                                            const std::vector<WatchChange>& changes) {
  std::vector<WatchedDevice> sorted = listed;
  std::sort(sorted.begin(), sorted.end(), [](const WatchedDevice& a, const WatchedDevice& b) {
    return std::tie(a.group, a.row, a.col, a.ip) < std::tie(b.group, b.row, b.col, b.ip);
  });
  std::vector<std::vector<std::string>> rows;
  auto row_of = [](const char* mark, const WatchedDevice& d, std::string note) {
    return std::vector<std::string>{mark,
                                    d.ip,
                                    std::to_string(d.group),
                                    position_text(d.row, d.col),
                                    d.is_master ? "yes" : "",
                                    std::to_string(d.blend) + "%",
                                    json::format_f64(d.gamma),
                                    std::move(note)};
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
        note = change_details(change);
      } else {
        note = "vanished";
      }
    }
    rows.push_back(row_of(mark, device, std::move(note)));
  }
  return text_table({"", "ADDRESS", "GROUP", "POSITION", "MASTER", "BLEND", "GAMMA", ""}, rows);
}

// {"pass":N,"change":"changed","device":{...},"before":{...}} ("before" for changes only).
inline std::string change_line(int pass, const WatchChange& change) {
  json::Record record{
      {"pass", pass}, {"change", change_name(change.kind)}, {"device", change.device.record}};
  if (!change.before.empty()) record.push_back({"before", change.before.front().record});
  return json::write_compact(record);
}

}  // namespace velmora::cli
