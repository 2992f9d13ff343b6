#pragma once
// The wall as a scan shows it, and the plan that maps a group's tiles to its devices.
//
// Pure: values in, values out. Distribution refuses a group whose positions do not form a full
// rows x cols matrix before anything is cut, so every problem is found here, from one scan.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace velmora::workflows {

// One device of a scan (the members of the scan result, in the console's own spelling).
struct ScannedDevice {
  std::string ip;
  std::int32_t group = 1;
  std::int32_t row = 1;
  std::int32_t col = 1;
  bool is_master = false;
  std::int32_t blend_pct = 20;
  double gamma = 2.2;
  bool operator==(const ScannedDevice&) const = default;
};

// "(r,c)", the way the console writes positions everywhere.
inline std::string position_text(std::int32_t row, std::int32_t col) {
  return "(" + std::to_string(row) + "," + std::to_string(col) + ")";
}

namespace detail {

inline Outcome<json::Node> to_node(const json::Value& value) {
  const std::string text = json::write_compact(value);
  auto parsed = json::parse(text);
  if (auto* error = std::get_if<json::ReadError>(&parsed))
    return fail("unreadable result: " + json::describe_at(*error, text));
  return std::get<json::Node>(std::move(parsed));
}

template <class T>
std::optional<std::string> read_member(const json::Node& object, std::string_view name,
                                       json::Decoded<T> (*decoder)(const json::Node&), T& out) {
  const json::Node* member = object.find(name);
  if (member == nullptr) return "missing field `" + std::string(name) + "`";
  auto decoded = decoder(*member);
  if (auto* error = std::get_if<json::ReadError>(&decoded)) return error->reason;
  out = std::get<T>(std::move(decoded));
  return std::nullopt;
}

}  // namespace detail

// Reads the success value of `scan_devices` (an array of device objects).
inline Outcome<std::vector<ScannedDevice>> devices_from_scan(const json::Value& result) {
  auto node = detail::to_node(result);
  if (!node) return node.failure();
  if (node->kind != json::Node::Kind::array) return fail("the scan did not answer with a list");
  std::vector<ScannedDevice> devices;
  for (const json::Node& item : node->items) {
    if (item.kind != json::Node::Kind::object)
      return fail("the scan listed something that is not a device");
    ScannedDevice device;
    std::optional<std::string> problem;
    if (!problem) problem = detail::read_member(item, "ip", json::as_string, device.ip);
    if (!problem) problem = detail::read_member(item, "group", json::as_i32, device.group);
    if (!problem) problem = detail::read_member(item, "row", json::as_i32, device.row);
    if (!problem) problem = detail::read_member(item, "col", json::as_i32, device.col);
    if (!problem) problem = detail::read_member(item, "isMaster", json::as_bool, device.is_master);
    if (!problem) problem = detail::read_member(item, "blendPct", json::as_i32, device.blend_pct);
    if (!problem) problem = detail::read_member(item, "gamma", json::as_f64, device.gamma);
    if (problem) return fail("the scan listed a device that cannot be read: " + *problem);
    devices.push_back(std::move(device));
  }
  return devices;
}

inline std::vector<ScannedDevice> devices_of_group(const std::vector<ScannedDevice>& devices,
                                                   std::int32_t group) {
  std::vector<ScannedDevice> members;
  for (const auto& device : devices)
    if (device.group == group) members.push_back(device);
  return members;
}

// The matrix a group spans: its largest row and column (both count from 1).
struct MatrixSize {
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  bool operator==(const MatrixSize&) const = default;
};

inline MatrixSize matrix_of(const std::vector<ScannedDevice>& members) {
  MatrixSize size;
  for (const auto& device : members) {
    size.rows = std::max(size.rows, device.row);
    size.cols = std::max(size.cols, device.col);
  }
  return size;
}

// One tile of the wall and the device that shows it. `index` is the slicer's running number:
// tiles counted from 1, row by row, left to right.
struct TileAssignment {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::int32_t index = 0;
  ScannedDevice device;
  bool operator==(const TileAssignment&) const = default;
};

struct WallPlan {
  std::int32_t group = 0;
  MatrixSize size;
  std::vector<TileAssignment> tiles;  // in index order, one per tile
};

// Every problem of a group's layout, one sentence each; empty when the group forms a full matrix.
inline std::vector<std::string> layout_problems(const std::vector<ScannedDevice>& members,
                                                std::int32_t group) {
  std::vector<std::string> problems;
  const std::string name = "group " + std::to_string(group);
  if (members.empty()) {
    problems.push_back("no device of " + name + " answered the scan");
    return problems;
  }
  for (const auto& device : members)
    if (device.row < 1 || device.col < 1)
      problems.push_back(device.ip + " reports position " + position_text(device.row, device.col) +
                         "; rows and columns count from 1");
  if (!problems.empty()) return problems;

  std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::string>> claims;
  for (const auto& device : members) claims[{device.row, device.col}].push_back(device.ip);
  for (const auto& [position, ips] : claims) {
    if (ips.size() < 2) continue;
    std::string list;
    for (std::size_t i = 0; i < ips.size(); ++i)
      list += (i == 0 ? "" : i + 1 == ips.size() ? " and " : ", ") + ips[i];
    problems.push_back("tile " + position_text(position.first, position.second) +
                       " is claimed by " + std::to_string(ips.size()) + " devices: " + list);
  }

  // Every claimed position lies inside the matrix, so the holes are counted without a walk;
  // only the first few are looked for and named (a wall far larger than its devices would
  // otherwise list thousands).
  constexpr std::size_t kHolesNamed = 8;
  const MatrixSize size = matrix_of(members);
  const auto hole_count = static_cast<std::size_t>(
      static_cast<std::int64_t>(size.rows) * size.cols - static_cast<std::int64_t>(claims.size()));
  std::vector<std::string> holes;
  for (std::int32_t r = 1; r <= size.rows && holes.size() < std::min(hole_count, kHolesNamed); ++r)
    for (std::int32_t c = 1; c <= size.cols && holes.size() < kHolesNamed; ++c)
      if (claims.count({r, c}) == 0) holes.push_back(position_text(r, c));
  if (hole_count > 0) {
    std::string list;
    for (std::size_t i = 0; i < holes.size(); ++i) list += (i == 0 ? "" : ", ") + holes[i];
    if (hole_count > holes.size())
      list += " and " + std::to_string(hole_count - holes.size()) + " more";
    problems.push_back("the " + std::to_string(size.rows) + " x " + std::to_string(size.cols) +
                       " wall of " + name + " has no device at " + list);
  }
  return problems;
}

// The group's wall, or every reason why it is not one (one per line).
inline Outcome<WallPlan> plan_wall(const std::vector<ScannedDevice>& scanned, std::int32_t group) {
  const auto members = devices_of_group(scanned, group);
  const auto problems = layout_problems(members, group);
  if (!problems.empty()) {
    std::string message;
    for (const auto& problem : problems) message += (message.empty() ? "" : "\n") + problem;
    return fail(message);
  }
  WallPlan plan;
  plan.group = group;
  plan.size = matrix_of(members);
  for (const auto& device : members)
    plan.tiles.push_back(TileAssignment{device.row, device.col,
                                        (device.row - 1) * plan.size.cols + device.col, device});
  std::sort(plan.tiles.begin(), plan.tiles.end(),
            [](const TileAssignment& a, const TileAssignment& b) { return a.index < b.index; });
  return plan;
}

// The blend width to cut with when none is given: the one every device of the wall uses.
inline Outcome<std::int32_t> common_blend(const WallPlan& plan) {
  std::set<std::int32_t> widths;
  std::string list;
  for (const auto& tile : plan.tiles) {
    widths.insert(tile.device.blend_pct);
    list += (list.empty() ? "" : ", ") + tile.device.ip + " " +
            std::to_string(tile.device.blend_pct) + "%";
  }
  if (widths.size() == 1) return *widths.begin();
  return fail("the devices of group " + std::to_string(plan.group) +
              " report different blend widths (" + list + "); choose one with --blend");
}

// The end of a tile's file name as the slicer writes it: "_(r,c)_组g_NN.mp4".
inline std::string tile_name_suffix(std::int32_t row, std::int32_t col, std::int32_t group,
                                    std::int32_t index) {
  std::string number = std::to_string(index);
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  return "_" + position_text(row, col) + "_组" + std::to_string(group) + "_" + number + ".mp4";
}

inline bool names_tile(std::string_view file_name, const TileAssignment& tile, std::int32_t group) {
  return file_name.ends_with(tile_name_suffix(tile.row, tile.col, group, tile.index));
}

// The last component of a path as text ("a/b/c.mp4" -> "c.mp4").
inline std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A finished tile, read from the slicer's "✅ {name} 完成" progress event.
struct FinishedTile {
  std::int32_t index = 0;
  std::string name;
  bool operator==(const FinishedTile&) const = default;
};

inline std::optional<FinishedTile> finished_tile(const json::Value& payload) {
  const auto* object = payload.get_if<json::Object>();
  if (object == nullptr) return std::nullopt;
  const auto message = object->find("message");
  const auto current = object->find("current");
  if (message == object->end() || current == object->end()) return std::nullopt;
  const auto* text = message->second.get_if<std::string>();
  if (text == nullptr) return std::nullopt;
  constexpr std::string_view kBefore = "✅ ";
  constexpr std::string_view kAfter = " 完成";
  if (!text->starts_with(kBefore) || !text->ends_with(kAfter) ||
      text->size() <= kBefore.size() + kAfter.size())
    return std::nullopt;
  std::int64_t index = 0;
  if (const auto* u = current->second.get_if<std::uint64_t>())
    index = static_cast<std::int64_t>(*u);
  else if (const auto* i = current->second.get_if<std::int64_t>())
    index = *i;
  if (index < 1 || index > INT32_MAX) return std::nullopt;
  return FinishedTile{static_cast<std::int32_t>(index),
                      text->substr(kBefore.size(), text->size() - kBefore.size() - kAfter.size())};
}

// Judges a device's LIST_FILES reply: the tile must be there under its name with its size.
inline Status check_listing(std::string_view reply, std::string_view name, std::uint64_t size) {
  auto parsed = json::parse(reply);
  if (auto* error = std::get_if<json::ReadError>(&parsed))
    return fail("its file list is not JSON: " + json::describe_at(*error, reply));
  const auto& list = std::get<json::Node>(parsed);
  if (list.kind != json::Node::Kind::array) return fail("its file list is not a list");
  for (const json::Node& entry : list.items) {
    if (entry.kind != json::Node::Kind::object) continue;
    const json::Node* entry_name = entry.find("name");
    if (entry_name == nullptr || entry_name->kind != json::Node::Kind::string ||
        entry_name->string != name)
      continue;
    const json::Node* entry_size = entry.find("size");
    std::optional<std::uint64_t> stored;
    if (entry_size != nullptr && entry_size->kind == json::Node::Kind::integer &&
        entry_size->integer >= 0)
      stored = static_cast<std::uint64_t>(entry_size->integer);
    if (entry_size != nullptr && entry_size->kind == json::Node::Kind::unsigned_integer)
      stored = entry_size->unsigned_integer;
    if (!stored) return fail("its file list gives no size for " + std::string(name));
    if (*stored != size)
      return fail("it stores " + std::string(name) + " with " + std::to_string(*stored) +
                  " bytes instead of " + std::to_string(size));
    return ok_status();
  }
  return fail("its file list has no " + std::string(name));
}

}  // namespace velmora::workflows
