// SPDX-License-Identifier: MIT
#pragma once
// A device's fields as the console's faces show and keep them, declared once: the member a scan's
// device record carries each under, the member a snapshot's device entry keeps it under, the
// field of the settings record it is (settings.hpp), and its names for the operator. The snapshot
// file, the snapshot apply, velmoractl's tables and the page's field labels (written into the
// page at build time by tools/pagegen) read this table, so a field that a scan starts to report
// or a snapshot starts to keep is one row here.
//
// The address is no field here: it names the device in every record.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "protocol/settings.hpp"

namespace velmora::protocol {

struct DeviceField {
  std::string_view scan_member;      // in a scan's device record ("blendPct"); empty: not reported
  std::string_view snapshot_member;  // in a snapshot's device entry ("blend_pct"); empty: not kept
  std::optional<std::size_t> record_field;  // into record_fields; none: no setting (the master)
  // The page's name for it in a change ("融合 20%→15%"); empty for a field no scan reports,
  // which the page names by its setting's label (index.html).
  std::string_view label;
  std::string_view name;  // velmoractl's name for it ("blend")
  std::string_view unit;  // written after its value ("%"), or empty

  ValueKind kind() const {
    return record_field ? record_fields<float>[*record_field].kind() : ValueKind::boolean;
  }
};

// In the order the faces show them; a snapshot entry keeps its members in this order too.
inline constexpr std::array<DeviceField, 12> device_fields{{
    {"group", "", field_index("group_id"), "组", "group", ""},
    {"row", "row", field_index("self_row"), "行", "row", ""},
    {"col", "col", field_index("self_col"), "列", "column", ""},
    {"isMaster", "", std::nullopt, "主控", "master", ""},
    {"blendPct", "blend_pct", field_index("blend_percentage"), "融合", "blend", "%"},
    {"", "enable_feather", field_index("enable_feather"), "", "feather", ""},
    {"", "show_red_zone", field_index("show_red_zone"), "", "red zone", ""},
    {"", "color_r", field_index("color_r"), "", "red", ""},
    {"", "color_g", field_index("color_g"), "", "green", ""},
    {"", "color_b", field_index("color_b"), "", "blue", ""},
    {"", "brightness", field_index("brightness"), "", "brightness", ""},
    {"gamma", "gamma", field_index("gamma"), "Gamma", "gamma", ""},
}};

// Row and column are shown together as the device's place on the wall: "位置 (1,2)".
inline constexpr std::string_view position_label = "位置";
inline constexpr std::string_view position_name = "position";

// Whether a field is the row or the column, shown together as the position.
constexpr bool is_position(const DeviceField& field) {
  return field.record_field == field_index("self_row") ||
         field.record_field == field_index("self_col");
}

// The fields a snapshot's device entry keeps, in the entry's order.
inline constexpr std::size_t snapshot_field_count = [] {
  std::size_t count = 0;
  for (const DeviceField& field : device_fields)
    if (!field.snapshot_member.empty()) ++count;
  return count;
}();
inline constexpr std::array<const DeviceField*, snapshot_field_count> snapshot_fields = [] {
  std::array<const DeviceField*, snapshot_field_count> kept{};
  std::size_t next = 0;
  for (const DeviceField& field : device_fields)
    if (!field.snapshot_member.empty()) kept[next++] = &field;
  return kept;
}();

// The table as the faces read it: one record per field, in order, {"scan","snapshot","label",
// "name","unit","kind","position","setting"}, with null for a member it has not ("position":
// the row or the column, shown together; "setting": the single-setting command that sets it).
json::Value device_fields_json();

// The field a scan reports under `member`, or nullptr.
const DeviceField* scanned_field(std::string_view member);
// The field a snapshot entry keeps under `member`, or nullptr.
const DeviceField* snapshot_field(std::string_view member);

}  // namespace velmora::protocol
