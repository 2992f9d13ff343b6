#pragma once
// Snapshots from a scan, and the single-parameter device commands that put a snapshot back.
//
// The commands are the page's own ({"cmd":"SET_BLEND_PCT","blendPct":20}: "cmd" first, numbers
// in their shortest form without a fractional part when whole), so a device cannot tell them
// from what the operator's apply buttons send.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "snapshot/snapshot.hpp"
#include "workflows/wall.hpp"

namespace velmora::workflows {

// A group's devices as a snapshot holds them. Position and blend width come from the scan, and
// so does gamma: the scan reports each device's gamma, and a snapshot that wrote 2.2 in its place
// would, once applied, reset every device tuned to another curve. Feathering, red zone and the
// gains are not reported by the scan; they take the page's values (feather on, red zone off,
// gains and brightness 1).
inline std::vector<snapshot::DeviceSnapshot> snapshot_entries(
    const std::vector<ScannedDevice>& members) {
  std::vector<snapshot::DeviceSnapshot> entries;
  entries.reserve(members.size());
  for (const auto& device : members) {
    snapshot::DeviceSnapshot entry;
    entry.ip = device.ip;
    entry.row = device.row;
    entry.col = device.col;
    entry.blend_pct = device.blend_pct;
    entry.enable_feather = true;
    entry.show_red_zone = false;
    entry.color_r = entry.color_g = entry.color_b = 1.0F;
    entry.brightness = 1.0F;
    entry.gamma = static_cast<float>(device.gamma);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The `save_snapshot` arguments for a group's devices.
inline json::Value save_snapshot_arguments(std::int32_t group, MatrixSize size,
                                           const std::vector<snapshot::DeviceSnapshot>& entries) {
  json::Array devices;
  devices.reserve(entries.size());
  for (const auto& entry : entries) devices.push_back(snapshot::to_json(entry));
  return json::Object{{"devices", std::move(devices)},
                      {"groupId", group},
                      {"matrixCols", size.cols},
                      {"matrixRows", size.rows}};
}

// A number as the page writes it: shortest form, "1" rather than "1.0", null when not finite.
inline std::string number_text(float value) {
  if (!std::isfinite(value)) return "null";
  std::string text = json::format_f32(value);
  if (text.ends_with(".0") && text.find_first_of("eE") == std::string::npos)
    text.resize(text.size() - 2);
  return text;
}
inline std::string number_text(std::int32_t value) {
  return std::to_string(value);
}
inline std::string number_text(bool value) {
  return value ? "true" : "false";
}

// {"cmd":COMMAND,KEY:VALUE} with VALUE already written as JSON.
inline std::string setting_message(std::string_view command, std::string_view key,
                                   std::string_view value_json) {
  return "{\"cmd\":" + json::quote(command) + "," + json::quote(key) + ":" +
         std::string(value_json) + "}";
}

struct DeviceMessages {
  std::string ip;
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::vector<std::string> messages;
};

// Every field of every entry, plus the snapshot's group and matrix size, one command each.
// Group and matrix come first, so a device that is moved into the group learns its wall before
// its place in it.
inline std::vector<DeviceMessages> apply_messages(const snapshot::SnapshotConfig& config) {
  std::vector<DeviceMessages> plan;
  plan.reserve(config.devices.size());
  for (const auto& entry : config.devices) {
    DeviceMessages device{entry.ip, entry.row, entry.col, {}};
    auto add = [&](std::string_view command, std::string_view key, const auto& value) {
      device.messages.push_back(setting_message(command, key, number_text(value)));
    };
    add("SET_GROUP_ID", "groupId", config.group_id);
    add("SET_MATRIX_ROWS", "rows", config.matrix_rows);
    add("SET_MATRIX_COLS", "cols", config.matrix_cols);
    add("SET_SELF_ROW", "row", entry.row);
    add("SET_SELF_COL", "col", entry.col);
    add("SET_BLEND_PCT", "blendPct", entry.blend_pct);
    add("SET_ENABLE_FEATHER", "enableFeather", entry.enable_feather);
    add("SET_SHOW_RED_ZONE", "showRedZone", entry.show_red_zone);
    add("SET_COLOR_R", "colorR", entry.color_r);
    add("SET_COLOR_G", "colorG", entry.color_g);
    add("SET_COLOR_B", "colorB", entry.color_b);
    add("SET_BRIGHTNESS", "brightness", entry.brightness);
    add("SET_GAMMA", "gamma", entry.gamma);
    plan.push_back(std::move(device));
  }
  return plan;
}

}  // namespace velmora::workflows
