#include "workflows/snapshots.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "discovery/discovery.hpp"
#include "link/tcp_link.hpp"
#include "protocol/device_fields.hpp"
#include "protocol/settings.hpp"

namespace velmora::workflows {

namespace {

using Settings = protocol::DeviceSettings<float>;

// What a snapshot taken from a scan holds for the settings no scan reports: the page's values.
constexpr Settings unscanned_values() {
  Settings values;
  values.enable_feather = true;
  values.show_red_zone = false;
  values.color_r = values.color_g = values.color_b = 1.0F;
  values.brightness = 1.0F;
  return values;
}

// Stores a scanned JSON value into a setting of the record, as the setting's kind takes it.
void take_scanned(Settings& settings, std::size_t field, const json::Value& value) {
  protocol::visit_field<float>(settings, field, [&](auto& into) {
    using Into = std::remove_reference_t<decltype(into)>;
    if (const auto* flag = value.get_if<bool>()) into = static_cast<Into>(*flag);
    if (const auto* whole = value.get_if<std::int64_t>()) into = static_cast<Into>(*whole);
    if (const auto* real = value.get_if<double>()) into = static_cast<Into>(*real);
  });
}

}  // namespace

std::vector<snapshot::DeviceSnapshot> snapshot_entries(const std::vector<ScannedDevice>& members) {
  std::vector<snapshot::DeviceSnapshot> entries;
  entries.reserve(members.size());
  for (const auto& device : members) {
    snapshot::DeviceSnapshot entry{.settings = unscanned_values(), .ip = device.ip};
    const json::Value scanned = discovery::to_json(device);
    const auto* record = scanned.get_if<json::Record>();
    for (const protocol::DeviceField* kept : protocol::snapshot_fields) {
      if (kept->scan_member.empty() || record == nullptr) continue;
      for (const auto& [name, value] : *record)
        if (name == kept->scan_member) take_scanned(entry.settings, *kept->record_field, value);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> scanned_members() {
  std::vector<std::string> members{"ip"};
  for (const protocol::DeviceField* kept : protocol::snapshot_fields)
    if (!kept->scan_member.empty()) members.emplace_back(kept->snapshot_member);
  return members;
}

std::vector<std::size_t> unconfirmed_fields(const walls::Device& device) {
  std::vector<std::size_t> fields;
  for (std::size_t field = 0; field < protocol::record_field_count; ++field) {
    const auto& origin = device.origins[field];
    if (!origin || origin->source == walls::Source::scan) continue;
    // The record's times are whole seconds of one format, so their text orders as their time.
    if (device.last_scan && origin->at < device.last_scan->at) continue;
    fields.push_back(field);
  }
  return fields;
}

void fill_from_record(std::vector<snapshot::DeviceSnapshot>& entries, const walls::Record& record) {
  const std::size_t scanned = scanned_members().size();
  for (snapshot::DeviceSnapshot& entry : entries) {
    const walls::Device* device = record.find(entry.ip);
    if (device == nullptr) continue;
    const auto take = [&](std::size_t field) {
      std::visit([&](auto member) { entry.settings.*member = device->values.*member; },
                 protocol::record_fields<float>[field].member);
    };
    // What the console set after the scan is newer than what the scan read.
    const auto unconfirmed = unconfirmed_fields(*device);
    std::vector<std::string> captured = scanned_members();
    for (const protocol::DeviceField* kept : protocol::snapshot_fields) {
      const std::size_t field = *kept->record_field;
      if (!kept->scan_member.empty()) {
        if (std::find(unconfirmed.begin(), unconfirmed.end(), field) != unconfirmed.end())
          take(field);
        continue;
      }
      // What a scan does not report, the record may know: what this console sent.
      if (!device->known(field) || device->origins[field]->source == walls::Source::scan) continue;
      take(field);
      captured.emplace_back(kept->snapshot_member);
    }
    if (captured.size() > scanned) entry.captured = std::move(captured);
  }
}

std::optional<MatrixSize> recorded_matrix(const std::vector<ScannedDevice>& members,
                                          const walls::Record& record) {
  constexpr std::size_t rows = protocol::field_index("matrix_rows");
  constexpr std::size_t cols = protocol::field_index("matrix_cols");
  std::optional<MatrixSize> agreed;
  for (const auto& member : members) {
    const walls::Device* device = record.find(member.ip);
    if (device == nullptr || !device->known(rows) || !device->known(cols)) continue;
    const MatrixSize size{device->values.matrix_rows, device->values.matrix_cols};
    if (agreed && *agreed != size) return std::nullopt;
    agreed = size;
  }
  return agreed;
}

json::Value save_snapshot_arguments(std::int32_t group, MatrixSize size,
                                    const std::vector<snapshot::DeviceSnapshot>& entries) {
  json::Array devices;
  devices.reserve(entries.size());
  for (const auto& entry : entries) devices.push_back(snapshot::to_json(entry));
  const auto captured = scanned_members();
  return json::Object{{"captured", json::Array(captured.begin(), captured.end())},
                      {"devices", std::move(devices)},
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

namespace {

// The settings a snapshot holds for one of its devices. Play mode, start-up mode and auto start
// are not part of a snapshot: the device keeps its own.
struct HeldSettings {
  Settings values;
  std::array<bool, protocol::record_field_count> held{};
};

// Group and matrix size always: they are the snapshot's own, not a device's measurement. Of a
// device entry only the members the snapshot holds real values for.
HeldSettings held_settings(const snapshot::SnapshotConfig& config,
                           const snapshot::DeviceSnapshot& entry) {
  HeldSettings s{entry.settings, {}};
  s.values.group_id = config.group_id;
  s.values.matrix_rows = config.matrix_rows;
  s.values.matrix_cols = config.matrix_cols;
  for (std::size_t field : {protocol::field_index("group_id"), protocol::field_index("matrix_rows"),
                            protocol::field_index("matrix_cols")})
    s.held[field] = true;
  for (const protocol::DeviceField* kept : protocol::snapshot_fields)
    if (config.holds(entry, kept->snapshot_member)) s.held[*kept->record_field] = true;
  return s;
}

// The table's order, except that the group comes first: a device that is moved into the group
// learns its wall before its place in it.
std::vector<const protocol::Setting*> apply_order() {
  const protocol::Setting* group = protocol::find_setting("SET_GROUP_ID");
  std::vector<const protocol::Setting*> order{group};
  for (const auto& setting : protocol::settings)
    if (&setting != group) order.push_back(&setting);
  return order;
}

// Group and matrix are the snapshot's own, not a value read from or kept for a device.
bool is_snapshot_own(std::size_t field) {
  return field == protocol::field_index("group_id") ||
         field == protocol::field_index("matrix_rows") ||
         field == protocol::field_index("matrix_cols");
}

// Whether a scan reports the field: the only way a device's value is ever read.
bool scanned_field(std::size_t field) {
  for (const protocol::DeviceField* kept : protocol::snapshot_fields)
    if (*kept->record_field == field) return !kept->scan_member.empty();
  return false;
}

}  // namespace

std::vector<DeviceMessages> apply_messages(const snapshot::SnapshotConfig& config) {
  static const auto order = apply_order();
  std::vector<DeviceMessages> plan;
  plan.reserve(config.devices.size());
  for (const auto& entry : config.devices) {
    DeviceMessages device{entry.ip, entry.settings.self_row, entry.settings.self_col, {}, {}};
    const HeldSettings settings = held_settings(config, entry);
    const bool says_what_was_read = entry.captured.has_value() || config.captured.has_value();
    for (const protocol::Setting* setting : order) {
      if (!settings.held[setting->field]) continue;
      const std::string value = protocol::visit_field<float>(
          settings.values, setting->field, [](const auto& v) { return number_text(v); });
      device.messages.push_back(setting_message(setting->command, setting->key, value));
      if (is_snapshot_own(setting->field)) continue;
      if (!says_what_was_read || !scanned_field(setting->field))
        device.unread.emplace_back(setting->command);
    }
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
      applied.kind = sent.kind();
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
      results.push_back(DeviceApplied{
          std::move(device), 0, {}, std::string(apply_cancelled_text), FailureKind::cancelled});
    else
      results.push_back(apply_to_device(std::move(device), send));
    if (progress) progress(results.back(), results.size(), plan.size());
  }
  return results;
}

Status apply_outcome(const std::vector<DeviceApplied>& results) {
  std::size_t failed = 0;
  std::size_t not_begun = 0;
  bool all_refused = true;
  std::string named;
  for (const auto& applied : results) {
    if (applied.ok()) continue;
    if (applied.kind == FailureKind::cancelled) {
      ++not_begun;
      continue;
    }
    ++failed;
    all_refused = all_refused && applied.kind == FailureKind::device_refused;
    named += (named.empty() ? "" : "；") + applied.device.ip + "：" + applied.error;
  }
  const std::size_t total = results.size();
  const std::size_t applied = total - failed - not_begun;
  const std::string failures = std::to_string(failed) + " 台设备失败（" + named + "）";
  if (not_begun > 0)
    return fail("快照应用已取消：" + std::to_string(applied) + "/" + std::to_string(total) +
                    " 台设备已应用，" + std::to_string(not_begun) + " 台未开始" +
                    (failed > 0 ? "，" + failures : ""),
                FailureKind::cancelled);
  if (failed == 0) return ok_status();
  const FailureKind kind = applied > 0   ? FailureKind::partial
                           : all_refused ? FailureKind::device_refused
                                         : FailureKind::unreachable;
  return fail("快照应用失败：" + std::to_string(failed) + "/" + std::to_string(total) +
                  " 台设备失败（" + named + "），" + std::to_string(applied) + " 台已应用",
              kind);
}

}  // namespace velmora::workflows
