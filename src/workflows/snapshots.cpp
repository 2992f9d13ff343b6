#include "workflows/snapshots.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <tuple>

#include "link/tcp_link.hpp"

namespace velmora::workflows {

std::vector<snapshot::DeviceSnapshot> snapshot_entries(const std::vector<ScannedDevice>& members) {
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

json::Value save_snapshot_arguments(std::int32_t group, MatrixSize size,
                                    const std::vector<snapshot::DeviceSnapshot>& entries) {
  json::Array devices;
  devices.reserve(entries.size());
  for (const auto& entry : entries) devices.push_back(snapshot::to_json(entry));
  return json::Object{{"devices", std::move(devices)},
                      {"groupId", group},
                      {"matrixCols", size.cols},
                      {"matrixRows", size.rows}};
}

std::vector<StoredSnapshot> stored_snapshots(const std::filesystem::path& data_dir) {
  const auto folder = snapshot::folder(data_dir);
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind_error;
    if (it->is_regular_file(kind_error) && it->path().extension() == ".json")
      names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<StoredSnapshot> stored;
  stored.reserve(names.size());
  for (auto& name : names) {
    auto config = snapshot::load(data_dir, name);
    stored.push_back(StoredSnapshot{std::move(name), std::move(config)});
  }
  return stored;
}

std::vector<StoredSnapshot> newest_first(std::vector<StoredSnapshot> stored) {
  std::erase_if(stored, [](const StoredSnapshot& s) { return !s.config.ok(); });
  std::sort(stored.begin(), stored.end(), [](const StoredSnapshot& a, const StoredSnapshot& b) {
    return std::tie(a.config->timestamp, a.filename) > std::tie(b.config->timestamp, b.filename);
  });
  return stored;
}

std::string number_text(float value) {
  if (!std::isfinite(value)) return "null";
  std::string text = json::format_f32(value);
  if (text.ends_with(".0") && text.find_first_of("eE") == std::string::npos)
    text.resize(text.size() - 2);
  return text;
}

std::string number_text(std::int32_t value) {
  return std::to_string(value);
}

std::string number_text(bool value) {
  return value ? "true" : "false";
}

std::string setting_message(std::string_view command, std::string_view key,
                            std::string_view value_json) {
  return "{\"cmd\":" + json::quote(command) + "," + json::quote(key) + ":" +
         std::string(value_json) + "}";
}

std::vector<DeviceMessages> apply_messages(const snapshot::SnapshotConfig& config) {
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

Status send_setting_over_link(std::string_view ip, std::string_view message) {
  return link::send_command(ip, message);
}

namespace {

DeviceApplied apply_to_device(DeviceMessages device, const SettingSender& send) {
  DeviceApplied applied{std::move(device), 0, {}, {}};
  for (const auto& message : applied.device.messages) {
    auto sent = send(applied.device.ip, message);
    if (!sent) {
      applied.failed_message = message;
      applied.error = sent.error();
      break;
    }
    ++applied.sent;
  }
  return applied;
}

}  // namespace

std::vector<DeviceApplied> apply_snapshot(const snapshot::SnapshotConfig& config,
                                          const SettingSender& send, const ApplyProgress& progress,
                                          std::stop_token stop) {
  auto plan = apply_messages(config);
  std::vector<DeviceApplied> results;
  results.reserve(plan.size());
  for (auto& device : plan) {
    if (stop.stop_requested())
      results.push_back(DeviceApplied{std::move(device), 0, {}, std::string(apply_cancelled_text)});
    else
      results.push_back(apply_to_device(std::move(device), send));
    if (progress) progress(results.back(), results.size(), plan.size());
  }
  return results;
}

}  // namespace velmora::workflows
