#include "device_state.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include "common/json.hpp"
#include "text.hpp"

namespace velmora::devsim {
namespace {

using json::Node;

void WarpGridResize(WarpGrid& grid) {
  grid.offsets.assign(
      static_cast<std::size_t>(grid.density) * static_cast<std::size_t>(grid.density), {0, 0});
  grid.selected_row = std::min(grid.selected_row, grid.density - 1);
  grid.selected_col = std::min(grid.selected_col, grid.density - 1);
}

std::string describe(const json::ReadError& error) {
  return error.reason;
}

Handling refused(std::string cmd, std::string detail) {
  return Handling{Verdict::refused, std::move(cmd), std::move(detail), Action::none, {}, {}};
}

Handling applied(std::string cmd, std::string detail) {
  return Handling{Verdict::applied, std::move(cmd), std::move(detail), Action::none, {}, {}};
}

// One single-parameter setting: its command, the member carrying the value and the field.
using Field = std::variant<std::int32_t DeviceState::*, double DeviceState::*, bool DeviceState::*>;

struct Setting {
  std::string_view cmd;
  std::string_view key;
  Field field;
};

const std::array<Setting, 15> kSettings{{
    {"SET_MATRIX_ROWS", "rows", &DeviceState::matrix_rows},
    {"SET_MATRIX_COLS", "cols", &DeviceState::matrix_cols},
    {"SET_SELF_ROW", "row", &DeviceState::self_row},
    {"SET_SELF_COL", "col", &DeviceState::self_col},
    {"SET_BLEND_PCT", "blendPct", &DeviceState::blend_pct},
    {"SET_ENABLE_FEATHER", "enableFeather", &DeviceState::enable_feather},
    {"SET_SHOW_RED_ZONE", "showRedZone", &DeviceState::show_red_zone},
    {"SET_COLOR_R", "colorR", &DeviceState::color_r},
    {"SET_COLOR_G", "colorG", &DeviceState::color_g},
    {"SET_COLOR_B", "colorB", &DeviceState::color_b},
    {"SET_BRIGHTNESS", "brightness", &DeviceState::brightness},
    {"SET_GAMMA", "gamma", &DeviceState::gamma},
    {"SET_GROUP_ID", "groupId", &DeviceState::group_id},
    {"SET_PLAY_MODE", "playMode", &DeviceState::play_mode},
    {"SET_AUTO_START", "autoStart", &DeviceState::auto_start},
}};

Handling apply_setting(DeviceState& state, const Setting& setting, const Node& command) {
  std::string cmd(setting.cmd);
  const Node* value = command.find(setting.key);
  if (value == nullptr) return refused(cmd, "missing member \"" + std::string(setting.key) + "\"");
  const std::string key(setting.key);
  return std::visit(
      [&](auto member) -> Handling {
        using T = std::remove_reference_t<decltype(state.*member)>;
        json::Decoded<T> decoded = [&] {
          if constexpr (std::is_same_v<T, std::int32_t>) return json::as_i32(*value);
          if constexpr (std::is_same_v<T, double>) return json::as_f64(*value);
          if constexpr (std::is_same_v<T, bool>) return json::as_bool(*value);
        }();
        if (auto* error = std::get_if<json::ReadError>(&decoded)) {
          return refused(cmd, "\"" + key + "\": " + describe(*error));
        }
        state.*member = std::get<T>(decoded);
        return applied(cmd, key + " = " + json::write_compact(json::to_value(*value)));
      },
      setting.field);
}

// The members of the SET_CONFIG message; `auto_start` may come along but is not required.
struct ConfigMessage {
  std::int32_t blend_pct = 0;
  double brightness = 0;
  double color_b = 0;
  double color_g = 0;
  double color_r = 0;
  bool enable_feather = false;
  double gamma = 0;
  std::int32_t group_id = 0;
  std::int32_t matrix_cols = 0;
  std::int32_t matrix_rows = 0;
  std::int32_t play_mode = 0;
  std::int32_t self_col = 0;
  std::int32_t self_row = 0;
  bool show_red_zone = false;
  std::int32_t startup_mode = 0;
};

// Like json::field, with the member's name in front of a problem so the log says which one.
template <class M>
json::FieldSpec<ConfigMessage> field(std::string_view name, M ConfigMessage::*member,
                                     json::Decoded<M> (*decoder)(const Node&)) {
  auto plain = json::field(name, member, decoder);
  return {name, [name, decode = plain.decode](const Node& node, ConfigMessage& record) {
            auto problem = decode(node, record);
            if (problem) problem->reason = "\"" + std::string(name) + "\": " + problem->reason;
            return problem;
          }};
}

Handling apply_config(DeviceState& state, const Node& command) {
  static const std::array<json::FieldSpec<ConfigMessage>, 15> kFields{{
      field("blend_pct", &ConfigMessage::blend_pct, &json::as_i32),
      field("brightness", &ConfigMessage::brightness, &json::as_f64),
      field("color_b", &ConfigMessage::color_b, &json::as_f64),
      field("color_g", &ConfigMessage::color_g, &json::as_f64),
      field("color_r", &ConfigMessage::color_r, &json::as_f64),
      field("enable_feather", &ConfigMessage::enable_feather, &json::as_bool),
      field("gamma", &ConfigMessage::gamma, &json::as_f64),
      field("group_id", &ConfigMessage::group_id, &json::as_i32),
      field("matrix_cols", &ConfigMessage::matrix_cols, &json::as_i32),
      field("matrix_rows", &ConfigMessage::matrix_rows, &json::as_i32),
      field("play_mode", &ConfigMessage::play_mode, &json::as_i32),
      field("self_col", &ConfigMessage::self_col, &json::as_i32),
      field("self_row", &ConfigMessage::self_row, &json::as_i32),
      field("show_red_zone", &ConfigMessage::show_red_zone, &json::as_bool),
      field("startup_mode", &ConfigMessage::startup_mode, &json::as_i32),
  }};
  auto decoded = json::decode_record<ConfigMessage>(command, "SET_CONFIG", kFields);
  if (auto* error = std::get_if<json::ReadError>(&decoded))
    return refused("SET_CONFIG", describe(*error));
  std::optional<bool> auto_start;
  if (const Node* member = command.find("auto_start")) {
    auto flag = json::as_bool(*member);
    if (auto* error = std::get_if<json::ReadError>(&flag)) {
      return refused("SET_CONFIG", "\"auto_start\": " + describe(*error));
    }
    auto_start = std::get<bool>(flag);
  }
  const ConfigMessage& m = std::get<ConfigMessage>(decoded);
  state.blend_pct = m.blend_pct;
  state.brightness = m.brightness;
  state.color_b = m.color_b;
  state.color_g = m.color_g;
  state.color_r = m.color_r;
  state.enable_feather = m.enable_feather;
  state.gamma = m.gamma;
  state.group_id = m.group_id;
  state.matrix_cols = m.matrix_cols;
  state.matrix_rows = m.matrix_rows;
  state.play_mode = m.play_mode;
  state.self_col = m.self_col;
  state.self_row = m.self_row;
  state.show_red_zone = m.show_red_zone;
  state.startup_mode = m.startup_mode;
  if (auto_start) state.auto_start = *auto_start;
  return applied("SET_CONFIG", auto_start ? "whole record, auto_start included" : "whole record");
}

struct Step {
  std::int32_t drow = 0;
  std::int32_t dcol = 0;
};

std::optional<Step> direction_step(const Node& command) {
  const Node* direction = command.find("direction");
  if (direction == nullptr || direction->kind != Node::Kind::string) return std::nullopt;
  if (direction->string == "UP") return Step{-1, 0};
  if (direction->string == "DOWN") return Step{1, 0};
  if (direction->string == "LEFT") return Step{0, -1};
  if (direction->string == "RIGHT") return Step{0, 1};
  return std::nullopt;
}

constexpr std::string_view kDirectionProblem =
    "\"direction\" must be \"UP\", \"DOWN\", \"LEFT\" or \"RIGHT\"";

Handling select_point(WarpGrid& grid, const Node& command) {
  auto step = direction_step(command);
  if (!step) return refused("SELECT_POINT", std::string(kDirectionProblem));
  grid.selected_row = std::clamp(grid.selected_row + step->drow, 0, grid.density - 1);
  grid.selected_col = std::clamp(grid.selected_col + step->dcol, 0, grid.density - 1);
  return applied("SELECT_POINT", "selected point (" + std::to_string(grid.selected_row) + "," +
                                     std::to_string(grid.selected_col) + ")");
}

Handling move_point(WarpGrid& grid, const Node& command) {
  auto step = direction_step(command);
  if (!step) return refused("MOVE_POINT", std::string(kDirectionProblem));
  const Node* speed_node = command.find("speed");
  if (speed_node == nullptr) return refused("MOVE_POINT", "missing member \"speed\"");
  auto speed = json::as_i32(*speed_node);
  if (auto* error = std::get_if<json::ReadError>(&speed)) {
    return refused("MOVE_POINT", "\"speed\": " + describe(*error));
  }
  const std::int64_t pixels = std::get<std::int32_t>(speed);
  auto& [dx, dy] =
      grid.offsets[static_cast<std::size_t>(grid.selected_row * grid.density + grid.selected_col)];
  // Offsets saturate instead of overflowing when a test sends huge speeds.
  const auto add = [](std::int32_t base, std::int64_t delta) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(base + delta, INT32_MIN, INT32_MAX));
  };
  dx = add(dx, step->dcol * pixels);
  dy = add(dy, step->drow * pixels);
  return applied("MOVE_POINT", "point (" + std::to_string(grid.selected_row) + "," +
                                   std::to_string(grid.selected_col) + ") offset (" +
                                   std::to_string(dx) + "," + std::to_string(dy) + ")");
}

}  // namespace

void WarpGrid::set_density(std::int32_t value) {
  density = std::clamp(value, kMinDensity, kMaxDensity);
  WarpGridResize(*this);
}

Handling handle_command(DeviceState& state, std::string_view line) {
  if (!is_valid_utf8(line))
    return Handling{Verdict::invalid, {}, "not UTF-8", Action::none, {}, {}};
  auto parsed = json::parse(line);
  if (auto* error = std::get_if<json::ReadError>(&parsed)) {
    return Handling{Verdict::invalid, {}, "not JSON: " + json::describe_at(*error, line),
                    Action::none,     {}, {}};
  }
  const Node& command = std::get<Node>(parsed);
  if (command.kind != Node::Kind::object) {
    return Handling{Verdict::invalid, {}, "not a JSON object", Action::none, {}, {}};
  }
  const Node* cmd_node = command.find("cmd");
  if (cmd_node == nullptr || cmd_node->kind != Node::Kind::string) {
    return Handling{Verdict::invalid, {}, "no text member \"cmd\"", Action::none, {}, {}};
  }
  const std::string& cmd = cmd_node->string;

  for (const Setting& setting : kSettings) {
    if (cmd == setting.cmd) return apply_setting(state, setting, command);
  }
  if (cmd == "SET_CONFIG") return apply_config(state, command);
  if (cmd == "SELECT_POINT") return select_point(state.warp, command);
  if (cmd == "MOVE_POINT") return move_point(state.warp, command);
  if (cmd == "TOGGLE_GRID") {
    state.warp.visible = !state.warp.visible;
    return applied(cmd, state.warp.visible ? "grid shown" : "grid hidden");
  }
  if (cmd == "SHOW_INFO") {
    state.info_visible = !state.info_visible;
    return applied(cmd, state.info_visible ? "information shown" : "information hidden");
  }
  if (cmd == "GRID_INC" || cmd == "GRID_DEC") {
    state.warp.set_density(state.warp.density + (cmd == "GRID_INC" ? 1 : -1));
    return applied(cmd, "grid density " + std::to_string(state.warp.density));
  }
  if (cmd == "LIST_FILES")
    return Handling{Verdict::query, cmd, "file list", Action::list_files, {}, {}};
  if (cmd == "DEVSIM_STATE") {
    return Handling{Verdict::query, cmd, "state", Action::report_state, {}, state_json(state)};
  }
  if (cmd == "DELETE_FILE") {
    const Node* name = command.find("name");
    if (name == nullptr || name->kind != Node::Kind::string)
      return refused(cmd, "no text member \"name\"");
    if (Status plain = check_plain_name(name->string); !plain) {
      return refused(cmd, "unsafe file name: " + plain.error());
    }
    return Handling{Verdict::applied,    cmd,          "delete " + name->string,
                    Action::delete_file, name->string, {}};
  }
  return Handling{Verdict::unknown, cmd, "unknown command", Action::none, {}, {}};
}

DatagramHandling handle_datagram(DeviceState& state, std::string_view payload) {
  if (payload == kProbe) return {DatagramKind::probe, "discovery probe"};
  if (!is_valid_utf8(payload)) return {DatagramKind::ignored, "not UTF-8"};
  auto parsed = json::parse(payload);
  if (auto* error = std::get_if<json::ReadError>(&parsed)) {
    return {DatagramKind::ignored, "not JSON: " + json::describe_at(*error, payload)};
  }
  const Node& message = std::get<Node>(parsed);
  const Node* cmd = message.kind == Node::Kind::object ? message.find("cmd") : nullptr;
  const Node* prefix = message.kind == Node::Kind::object ? message.find("prefix") : nullptr;
  if (cmd == nullptr || cmd->kind != Node::Kind::string || prefix == nullptr ||
      prefix->kind != Node::Kind::string) {
    return {DatagramKind::ignored, "not an object with text members \"cmd\" and \"prefix\""};
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 4> kPlayback{
      {{"PLAY", "playing"}, {"PAUSE", "paused"}, {"STOP", "stopped"}, {"BLACKOUT", "blackout"}}};
  for (const auto& [name, playback] : kPlayback) {
    if (cmd->string == name) {
      state.playback = playback;
      return {DatagramKind::global, "playback " + state.playback};
    }
  }
  return {DatagramKind::ignored, "unknown global command"};
}

std::string discovery_reply(const DeviceState& state) {
  return json::write_compact(json::Record{
      {"group", state.group_id},
      {"row", state.self_row},
      {"col", state.self_col},
      {"isMaster", state.is_master},
      {"blendPct", state.blend_pct},
      {"gamma", state.gamma},
      {"matrixRows", state.matrix_rows},
      {"matrixCols", state.matrix_cols},
      {"playback", state.playback},
      {"model", "velmora-devsim"},
  });
}

std::string state_json(const DeviceState& state) {
  json::Array offsets;
  for (const auto& [dx, dy] : state.warp.offsets) offsets.push_back(json::Array{dx, dy});
  return json::write_compact(json::Record{
      {"matrix_rows", state.matrix_rows},
      {"matrix_cols", state.matrix_cols},
      {"self_row", state.self_row},
      {"self_col", state.self_col},
      {"blend_pct", state.blend_pct},
      {"enable_feather", state.enable_feather},
      {"show_red_zone", state.show_red_zone},
      {"color_r", state.color_r},
      {"color_g", state.color_g},
      {"color_b", state.color_b},
      {"brightness", state.brightness},
      {"gamma", state.gamma},
      {"group_id", state.group_id},
      {"play_mode", state.play_mode},
      {"startup_mode", state.startup_mode},
      {"auto_start", state.auto_start},
      {"is_master", state.is_master},
      {"info_visible", state.info_visible},
      {"playback", state.playback},
      {"warp", json::Record{{"density", state.warp.density},
                            {"selected_row", state.warp.selected_row},
                            {"selected_col", state.warp.selected_col},
                            {"visible", state.warp.visible},
                            {"offsets", std::move(offsets)}}},
  });
}

std::string file_list_json(const std::vector<StoredFile>& files, std::string_view ip) {
  json::Array entries;
  entries.reserve(files.size());
  for (const StoredFile& file : files) {
    entries.push_back(json::Record{{"name", file.name}, {"size", file.size}, {"ip", ip}});
  }
  return json::write_compact(std::move(entries));
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::applied:
      return "applied";
    case Verdict::query:
      return "query";
    case Verdict::refused:
      return "refused";
    case Verdict::invalid:
      return "invalid";
    case Verdict::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view datagram_kind_name(DatagramKind kind) {
  switch (kind) {
    case DatagramKind::probe:
      return "probe";
    case DatagramKind::global:
      return "global";
    case DatagramKind::ignored:
      return "ignored";
  }
  return "ignored";
}

}  // namespace velmora::devsim
