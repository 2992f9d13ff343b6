// SPDX-License-Identifier: MIT
#pragma once
// A device's settings, declared once. The configuration record (sixteen fields, in the order a
// caller of the configuration push gives them), the member each field takes in the "SET_CONFIG"
// message, and the fifteen single-setting commands ({"cmd":"SET_GAMMA","gamma":2.2}) with the
// member that carries each value. The link's configuration push, the snapshot apply, the
// simulator and the page's apply buttons all read these tables; a setting added or renamed here
// reaches every one of them (the page's table is written from this one at build time by
// tools/pagegen).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::protocol {

// The record. `Real` is the precision its holder keeps gains, brightness and gamma in: the
// console's record holds (and sends) single precision, the simulator keeps doubles.
template <class Real>
struct DeviceSettings {
  std::int32_t matrix_rows = 0;
  std::int32_t matrix_cols = 0;
  std::int32_t self_row = 0;
  std::int32_t self_col = 0;
  std::int32_t blend_percentage = 0;
  bool enable_feather = false;
  bool show_red_zone = false;
  Real color_r = 0;
  Real color_g = 0;
  Real color_b = 0;
  Real brightness = 0;
  Real gamma = 0;
  std::int32_t group_id = 0;
  std::int32_t play_mode = 0;
  std::int32_t startup_mode = 0;
  bool auto_start = false;
  bool operator==(const DeviceSettings&) const = default;
};

enum class ValueKind : std::uint8_t { integer, real, boolean };

// "integer", "real" or "boolean", as the faces name a value's kind.
constexpr std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::integer:
      return "integer";
    case ValueKind::real:
      return "real";
    case ValueKind::boolean:
      return "boolean";
  }
  return "unknown";
}

template <class Real>
using SettingsMember = std::variant<std::int32_t DeviceSettings<Real>::*,
                                    Real DeviceSettings<Real>::*, bool DeviceSettings<Real>::*>;

// One field of the record.
template <class Real>
struct RecordField {
  std::string_view name;            // in the record ("blend_percentage")
  std::string_view message_member;  // in the "SET_CONFIG" message; empty: not sent there
  SettingsMember<Real> member;

  // The value kind follows from the member's type.
  constexpr ValueKind kind() const { return static_cast<ValueKind>(member.index()); }
};

inline constexpr std::size_t record_field_count = 16;

// `auto_start` has no member in the message: devices take it through its own command.
template <class Real>
inline constexpr std::array<RecordField<Real>, record_field_count> record_fields{{
    {"matrix_rows", "matrix_rows", &DeviceSettings<Real>::matrix_rows},
    {"matrix_cols", "matrix_cols", &DeviceSettings<Real>::matrix_cols},
    {"self_row", "self_row", &DeviceSettings<Real>::self_row},
    {"self_col", "self_col", &DeviceSettings<Real>::self_col},
    {"blend_percentage", "blend_pct", &DeviceSettings<Real>::blend_percentage},
    {"enable_feather", "enable_feather", &DeviceSettings<Real>::enable_feather},
    {"show_red_zone", "show_red_zone", &DeviceSettings<Real>::show_red_zone},
    {"color_r", "color_r", &DeviceSettings<Real>::color_r},
    {"color_g", "color_g", &DeviceSettings<Real>::color_g},
    {"color_b", "color_b", &DeviceSettings<Real>::color_b},
    {"brightness", "brightness", &DeviceSettings<Real>::brightness},
    {"gamma", "gamma", &DeviceSettings<Real>::gamma},
    {"group_id", "group_id", &DeviceSettings<Real>::group_id},
    {"play_mode", "play_mode", &DeviceSettings<Real>::play_mode},
    {"startup_mode", "startup_mode", &DeviceSettings<Real>::startup_mode},
    {"auto_start", "", &DeviceSettings<Real>::auto_start},
}};

// The position of a record field by name; a name that is not there does not compile.
consteval std::size_t field_index(std::string_view name) {
  for (std::size_t i = 0; i < record_field_count; ++i)
    if (record_fields<float>[i].name == name) return i;
  throw "not a field of the configuration record";
}

// One single-setting device command: {"cmd":command,key:value}.
struct Setting {
  std::string_view command;  // "SET_GAMMA"
  std::string_view key;      // "gamma"
  std::size_t field;         // index into record_fields

  ValueKind kind() const { return record_fields<float>[field].kind(); }
  std::string_view field_name() const { return record_fields<float>[field].name; }
};

// Every setting but `startup_mode` has one; the page's apply buttons follow this order.
inline constexpr std::array<Setting, 15> settings{{
    {"SET_MATRIX_ROWS", "rows", field_index("matrix_rows")},
    {"SET_MATRIX_COLS", "cols", field_index("matrix_cols")},
    {"SET_SELF_ROW", "row", field_index("self_row")},
    {"SET_SELF_COL", "col", field_index("self_col")},
    {"SET_BLEND_PCT", "blendPct", field_index("blend_percentage")},
    {"SET_ENABLE_FEATHER", "enableFeather", field_index("enable_feather")},
    {"SET_SHOW_RED_ZONE", "showRedZone", field_index("show_red_zone")},
    {"SET_COLOR_R", "colorR", field_index("color_r")},
    {"SET_COLOR_G", "colorG", field_index("color_g")},
    {"SET_COLOR_B", "colorB", field_index("color_b")},
    {"SET_BRIGHTNESS", "brightness", field_index("brightness")},
    {"SET_GAMMA", "gamma", field_index("gamma")},
    {"SET_GROUP_ID", "groupId", field_index("group_id")},
    {"SET_PLAY_MODE", "playMode", field_index("play_mode")},
    {"SET_AUTO_START", "autoStart", field_index("auto_start")},
}};

// The setting a command names; nullptr for any other command.
const Setting* find_setting(std::string_view command);
// The setting that carries a record field; nullptr for `startup_mode`.
const Setting* setting_for_field(std::size_t field);

// The values the console page's settings panel starts with (page/index.html), which a record
// written from nothing starts from too.
inline constexpr DeviceSettings<float> page_defaults{
    1, 1, 1, 1, 20, true, false, 1.0f, 1.0f, 1.0f, 1.0f, 2.2f, 1, 0, 0, false};

// A configuration record as a person edits it: one object with all sixteen fields in the
// record's order, each under a `//` comment line saying what it is, under `heading` (comment
// lines too). With `known`, a field it leaves false takes the page's default, and its comment
// says so. The configuration push reads the text once its comment lines are left out.
std::string commented_record(const DeviceSettings<float>& values, std::string_view heading,
                             const std::optional<std::array<bool, record_field_count>>& known = {});

// Calls `fn(settings.*member)` for the record field at `field` (any DeviceSettings<Real> or a type
// derived from it).
template <class Real, class Holder, class Fn>
decltype(auto) visit_field(Holder& holder, std::size_t field, Fn&& fn) {
  return std::visit([&](auto member) -> decltype(auto) { return fn(holder.*member); },
                    record_fields<Real>[field].member);
}

}  // namespace velmora::protocol
