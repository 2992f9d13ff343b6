/*
 * Turns command lines and datagrams into changes of a `DeviceState` and writes that state back out
 * as compact JSON. Both handlers vet their input in steps, from encoding to JSON to the members
 * they need, and the first failing step ends the call with the reason in `detail`. Commands that
 * set one protocol field go through the protocol's table; the rest are matched by name here. State
 * changes happen directly on the caller's object, without locking, while work on stored files is
 * only named in the returned `Handling`. A command that comes back refused or invalid has left the
 * state as it was.
 */
#include "device_state.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include "common/json.hpp"
#include "protocol/ports.hpp"
#include "protocol/settings_json.hpp"
#include "text.hpp"

namespace velmora::devsim {
namespace {

using json::Node;

// Throws away every offset, because a point's index depends on the density and old values would
// land on other points. The selection is kept where it still fits: going from density 5 to 4 with
// row 4 selected gives min(4, 3) = 3. The density must already be in range, which `set_density`
// sees to.
void WarpGridResize(WarpGrid& grid) {
  grid.offsets.assign(
      static_cast<std::size_t>(grid.density) * static_cast<std::size_t>(grid.density), {0, 0});
  grid.selected_row = std::min(grid.selected_row, grid.density - 1);
  grid.selected_col = std::min(grid.selected_col, grid.density - 1);
}

Handling refused(std::string cmd, std::string detail) {
  return Handling{Verdict::refused, std::move(cmd), std::move(detail), Action::none, {}, {}};
}

Handling applied(std::string cmd, std::string detail) {
  return Handling{Verdict::applied, std::move(cmd), std::move(detail), Action::none, {}, {}};
}

// The record and the value types are the protocol's; the value kind follows from the field.
using Settings = protocol::DeviceSettings<double>;

// Handles every command that sets a single field. `visit_field` passes the lambda a reference to
// the member that `setting.field` stands for, and the member's type then picks the JSON reader, so
// a new setting in the protocol's table needs no code here.
Handling apply_setting(DeviceState& state, const protocol::Setting& setting, const Node& command) {
  std::string cmd(setting.command);
  const std::string key(setting.key);
  const Node* value = command.find(setting.key);
  if (value == nullptr) return refused(cmd, "missing member \"" + key + "\"");
  return protocol::visit_field<double>(state, setting.field, [&](auto& field) -> Handling {
    using T = std::remove_reference_t<decltype(field)>;
    auto decoded = protocol::json_reader<T>()(*value);
    if (!decoded) return refused(cmd, "\"" + key + "\": " + decoded.error());
    // Reached only after a successful decode, so a refused value leaves the old one in place. The
    // detail line echoes the JSON value as it was received, not the stored field.
    field = *decoded;
    return applied(cmd, key + " = " + json::write_compact(json::to_value(*value)));
  });
}

// The members of the SET_CONFIG message, in the message's own (name) order, each with its name
// in front of a problem so the log says which one.
std::vector<json::FieldSpec<Settings>> config_message_fields() {
  std::vector<json::FieldSpec<Settings>> fields;
  for (const auto& field : protocol::record_fields<double>) {
    // Fields without a message member are left out here; `apply_config` looks those up by their
    // record name.
    if (field.message_member.empty()) continue;
    auto plain = protocol::field_spec(field, field.message_member);
    // The name and the decoder are captured by value, since `plain` is gone after this iteration
    // while the list lives on in a static of `apply_config`.
    fields.push_back({field.message_member,
                      [name = field.message_member, decode = plain.decode](
                          const Node& node, Settings& record) -> Status {
                        Status decoded = decode(node, record);
                        if (decoded) return decoded;
                        Failure problem = std::move(decoded).failure();
                        problem.message = "\"" + std::string(name) + "\": " + problem.message;
                        return problem;
                      }});
  }
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return fields;
}

// The message must carry every field it has a member for; `auto_start`, which has none, may come
// along under its record name.
Handling apply_config(DeviceState& state, const Node& command) {
  // Built on the first SET_CONFIG and shared by all devices in the process. Should several device
  // threads arrive at once, the language lets one build it while the others wait.
  static const auto kFields = config_message_fields();
  auto decoded = json::decode_record<Settings>(command, "SET_CONFIG", kFields);
  if (!decoded) return refused("SET_CONFIG", decoded.error());
  // Everything is decoded into this copy first. The state is written only in the last loop, so a
  // bad optional member found after a good message still changes nothing.
  Settings taken = *decoded;
  // Runs parallel to `record_fields`: entry i tells whether the message supplied field i.
  std::array<bool, protocol::record_field_count> sent{};
  for (std::size_t i = 0; i < protocol::record_field_count; ++i) {
    const auto& field = protocol::record_fields<double>[i];
    sent[i] = !field.message_member.empty();
    // Null both for a field the message decoder has already read and for an optional one that was
    // not sent; neither needs more work.
    const Node* optional = sent[i] ? nullptr : command.find(field.name);
    if (optional == nullptr) continue;
    Status read = protocol::field_spec(field, field.name).decode(*optional, taken);
    if (!read) return refused("SET_CONFIG", "\"" + std::string(field.name) + "\": " + read.error());
    sent[i] = true;
  }
  for (std::size_t i = 0; i < protocol::record_field_count; ++i) {
    // Fields that were not sent are skipped, as `taken` holds no received value for them and
    // copying it would overwrite the device's own setting.
    if (sent[i])
      std::visit([&](auto member) { state.*member = taken.*member; },
                 protocol::record_fields<double>[i].member);
  }
  const bool auto_start_sent = sent[protocol::field_index("auto_start")];
  return applied("SET_CONFIG",
                 auto_start_sent ? "whole record, auto_start included" : "whole record");
}

// A move by one grid point. Rows grow downwards and columns to the right, so UP is -1 in `drow`.
struct Step {
  std::int32_t drow = 0;
  std::int32_t dcol = 0;
};

// Gives nothing for a missing member, a value that is not text, or any other spelling, lower case
// included. Both callers answer that with `kDirectionProblem`.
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

// The selection stops at the edges and does not wrap: with density 4 and row 3 selected, DOWN
// gives clamp(4, 0, 3) = 3. Such a command still counts as applied.
Handling select_point(WarpGrid& grid, const Node& command) {
  auto step = direction_step(command);
  if (!step) return refused("SELECT_POINT", std::string(kDirectionProblem));
  grid.selected_row = std::clamp(grid.selected_row + step->drow, 0, grid.density - 1);
  grid.selected_col = std::clamp(grid.selected_col + step->dcol, 0, grid.density - 1);
  return applied("SELECT_POINT", "selected point (" + std::to_string(grid.selected_row) + "," +
                                     std::to_string(grid.selected_col) + ")");
}

// Shifts the selected point by `speed` pixels along the direction. Both members are checked before
// the grid is touched.
Handling move_point(WarpGrid& grid, const Node& command) {
  auto step = direction_step(command);
  if (!step) return refused("MOVE_POINT", std::string(kDirectionProblem));
  const Node* speed_node = command.find("speed");
  if (speed_node == nullptr) return refused("MOVE_POINT", "missing member \"speed\"");
  auto speed = json::as_i32(*speed_node);
  if (!speed) return refused("MOVE_POINT", "\"speed\": " + speed.error());
  // Widened to 64 bits so that neither the product with the step nor the later sum can overflow.
  const std::int64_t pixels = *speed;
  // Binds by reference, so writing `dx` and `dy` changes the stored pair. The index is row-major:
  // row 1, column 2 at density 4 is entry 6. It stays in range as long as the selection is below
  // the density and `offsets` holds density squared entries, which `WarpGridResize` restores after
  // each change of density.
  auto& [dx, dy] =
      grid.offsets[static_cast<std::size_t>(grid.selected_row * grid.density + grid.selected_col)];
  // Offsets saturate instead of overflowing when a test sends huge speeds.
  const auto add = [](std::int32_t base, std::int64_t delta) {
    // For example, 2147483000 + 1000 would be 2147484000 and is stored as 2147483647.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(base + delta, INT32_MIN, INT32_MAX));
  };
  dx = add(dx, step->dcol * pixels);
  dy = add(dy, step->drow * pixels);
  return applied("MOVE_POINT", "point (" + std::to_string(grid.selected_row) + "," +
                                   std::to_string(grid.selected_col) + ") offset (" +
                                   std::to_string(dx) + "," + std::to_string(dy) + ")");
}

}  // namespace

// Assigned in the body because these members belong to the base record and cannot appear in this
// class's initialiser list. The device starts alone in a 1 by 1 matrix at row 1, column 1, so
// matrix positions count from 1, unlike the warp grid's.
DeviceState::DeviceState() {
  matrix_rows = matrix_cols = self_row = self_col = 1;
  blend_percentage = 20;
  enable_feather = true;
  color_r = color_g = color_b = brightness = 1.0;
  gamma = 2.2;
  group_id = 1;
}

// Values outside the limits are pulled in: 1 becomes 2 and 40 becomes 32. The offsets are cleared
// even when the density ends up unchanged.
void WarpGrid::set_density(std::int32_t value) {
  density = std::clamp(value, kMinDensity, kMaxDensity);
  WarpGridResize(*this);
}

Handling handle_command(DeviceState& state, std::string_view line) {
  // Tested before parsing so that broken encoding is reported as such and not as a JSON error. Up
  // to the check of "cmd", failures leave `cmd` empty in the result.
  if (!is_valid_utf8(line))
    return Handling{Verdict::invalid, {}, "not UTF-8", Action::none, {}, {}};
  auto parsed = json::parse(line);
  if (!parsed) {
    return Handling{Verdict::invalid, {}, "not JSON: " + json::describe_at(parsed.failure(), line),
                    Action::none,     {}, {}};
  }
  const Node& command = *parsed;
  if (command.kind != Node::Kind::object) {
    return Handling{Verdict::invalid, {}, "not a JSON object", Action::none, {}, {}};
  }
  const Node* cmd_node = command.find("cmd");
  if (cmd_node == nullptr || cmd_node->kind != Node::Kind::string) {
    return Handling{Verdict::invalid, {}, "no text member \"cmd\"", Action::none, {}, {}};
  }
  const std::string& cmd = cmd_node->string;

  // The settings table is asked first, so a name listed there would take precedence over the names
  // below.
  if (const protocol::Setting* setting = protocol::find_setting(cmd))
    return apply_setting(state, *setting, command);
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
  // One step per command. At either limit `set_density` holds the value, and the detail reports
  // the density really in force.
  if (cmd == "GRID_INC" || cmd == "GRID_DEC") {
    state.warp.set_density(state.warp.density + (cmd == "GRID_INC" ? 1 : -1));
    return applied(cmd, "grid density " + std::to_string(state.warp.density));
  }
  if (cmd == "LIST_FILES")
    return Handling{Verdict::query, cmd, "file list", Action::list_files, {}, {}};
  // The reply is rendered at once and so shows the state at this moment. LIST_FILES carries no
  // reply text, because the files are not part of the state.
  if (cmd == "DEVSIM_STATE") {
    return Handling{Verdict::query, cmd, "state", Action::report_state, {}, state_json(state)};
  }
  if (cmd == "DELETE_FILE") {
    const Node* name = command.find("name");
    if (name == nullptr || name->kind != Node::Kind::string)
      return refused(cmd, "no text member \"name\"");
    // The name must pass here, as `Handling::name` promises the caller a checked plain name.
    if (Status plain = check_plain_name(name->string); !plain) {
      return refused(cmd, "unsafe file name: " + plain.error());
    }
    // The verdict means the command was accepted; removing the file is left to whoever carries out
    // the action.
    return Handling{Verdict::applied,    cmd,          "delete " + name->string,
                    Action::delete_file, name->string, {}};
  }
  return Handling{Verdict::unknown, cmd, "unknown command", Action::none, {}, {}};
}

// The probe must equal the expected text byte for byte and is compared before any parsing. It
// changes nothing; `discovery_reply` builds the answer to it.
DatagramHandling handle_datagram(DeviceState& state, std::string_view payload) {
  if (payload == protocol::probe_text) return {DatagramKind::probe, "discovery probe"};
  if (!is_valid_utf8(payload)) return {DatagramKind::ignored, "not UTF-8"};
  auto parsed = json::parse(payload);
  if (!parsed) {
    return {DatagramKind::ignored, "not JSON: " + json::describe_at(parsed.failure(), payload)};
  }
  const Node& message = *parsed;
  // Members are looked up only in an object. Any other JSON value leaves both pointers null, so
  // the one test below covers every wrong shape.
  const Node* cmd = message.kind == Node::Kind::object ? message.find("cmd") : nullptr;
  const Node* prefix = message.kind == Node::Kind::object ? message.find("prefix") : nullptr;
  // "prefix" has to be present as text, but its content is not compared with anything.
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
  // Uses a `Record`, like `state_json`, so the members appear in the order written here. Names
  // differ between the two outputs: "isMaster" here is "is_master" there.
  return json::write_compact(json::Record{
      {"group", state.group_id},
      {"row", state.self_row},
      {"col", state.self_col},
      {"isMaster", state.is_master},
      {"blendPct", state.blend_percentage},
      {"gamma", state.gamma},
      {"matrixRows", state.matrix_rows},
      {"matrixCols", state.matrix_cols},
      {"playback", state.playback},
      {"model", "velmora-devsim"},
  });
}

namespace {

// The settings under their message names (auto_start under its record name), in record order.
json::Record settings_members(const DeviceState& state) {
  json::Record record;
  for (const auto& field : protocol::record_fields<double>) {
    const std::string_view name = field.message_member.empty() ? field.name : field.message_member;
    // The member pointers have different types, so `std::visit` is needed to reach the value,
    // which `wire_value` then turns into its JSON form.
    std::visit(
        [&](auto member) {
          record.push_back({std::string(name), protocol::wire_value(state.*member)});
        },
        field.member);
  }
  return record;
}

}  // namespace

std::string state_json(const DeviceState& state) {
  // The pairs go out as one flat list in storage order, so a reader finds row r, column c at r *
  // density + c.
  json::Array offsets;
  for (const auto& [dx, dy] : state.warp.offsets) offsets.push_back(json::Array{dx, dy});
  json::Record record = settings_members(state);
  record.insert(record.end(), {
                                  {"is_master", state.is_master},
                                  {"info_visible", state.info_visible},
                                  {"playback", state.playback},
                                  {"warp", json::Record{{"density", state.warp.density},
                                                        {"selected_row", state.warp.selected_row},
                                                        {"selected_col", state.warp.selected_col},
                                                        {"visible", state.warp.visible},
                                                        {"offsets", std::move(offsets)}}},
                              });
  return json::write_compact(std::move(record));
}

// Every entry repeats the same `ip`. With no files the result is an empty array, not an empty
// line.
std::string file_list_json(const std::vector<StoredFile>& files, std::string_view ip) {
  json::Array entries;
  entries.reserve(files.size());
  for (const StoredFile& file : files) {
    entries.push_back(json::Record{{"name", file.name}, {"size", file.size}, {"ip", ip}});
  }
  return json::write_compact(std::move(entries));
}

// The switch has no default, so compilers can warn when a new enumerator is not handled; the last
// return covers values outside the enumeration.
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
