#include "workflows/wall.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>

namespace velmora::workflows {

namespace {

Outcome<ScannedDevice> device_from_node(const json::Node& item) {
  if (item.kind != json::Node::Kind::object)
    return fail("the scan listed something that is not a device");
  auto device = discovery::decode_device(item);
  if (!device) return fail("the scan listed a device that cannot be read: " + device.error());
  return *std::move(device);
}

// "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i)
    list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return list;
}

// "a、b、c", as the operator's texts list.
std::string listed_for_operator(const std::vector<std::string>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) list += (i == 0 ? "" : "、") + items[i];
  return list;
}

std::vector<WallProblem> bad_positions(const std::vector<ScannedDevice>& members) {
  std::vector<WallProblem> problems;
  for (const auto& device : members)
    if (device.row < 1 || device.col < 1) {
      const std::string place = position_text(device.row, device.col);
      problems.push_back(
          {device.ip + " reports position " + place + "; rows and columns count from 1",
           device.ip + " 报告的位置 " + place + " 无效：行和列从 1 开始"});
    }
  return problems;
}

using Claims = std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::string>>;

// Every claimed position lies inside the matrix, so the holes are counted without a walk; only
// the first few are looked for and named (a wall far larger than its devices would otherwise list
// thousands).
std::optional<WallProblem> holes_problem(const Claims& claims, MatrixSize size,
                                         const std::string& group_name) {
  constexpr std::size_t kHolesNamed = 8;
  const auto hole_count = static_cast<std::size_t>(
      static_cast<std::int64_t>(size.rows) * size.cols - static_cast<std::int64_t>(claims.size()));
  if (hole_count == 0) return std::nullopt;
  std::vector<std::string> holes;
  for (std::int32_t r = 1; r <= size.rows && holes.size() < std::min(hole_count, kHolesNamed); ++r)
    for (std::int32_t c = 1; c <= size.cols && holes.size() < kHolesNamed; ++c)
      if (claims.count({r, c}) == 0) holes.push_back(position_text(r, c));
  std::string list;
  for (std::size_t i = 0; i < holes.size(); ++i) list += (i == 0 ? "" : ", ") + holes[i];
  std::string named = listed_for_operator(holes);
  if (hole_count > holes.size()) {
    list += " and " + std::to_string(hole_count - holes.size()) + " more";
    named += " 等 " + std::to_string(hole_count) + " 处";
  }
  return WallProblem{"the " + std::to_string(size.rows) + " x " + std::to_string(size.cols) +
                         " wall of " + group_name + " has no device at " + list,
                     named + " 无设备"};
}

}  // namespace

std::string position_text(std::int32_t row, std::int32_t col) {
  std::string text = "(";
  text.append(std::to_string(row)).append(",").append(std::to_string(col)).append(")");
  return text;
}

Outcome<std::vector<ScannedDevice>> scan_wall() {
  auto found = discovery::scan();
  if (!found) return fail("the scan failed: " + found.error(), found.kind());
  return std::move(found->devices);
}

Outcome<std::vector<ScannedDevice>> devices_from_scan(const json::Value& result) {
  const json::Node node = json::node_from(result);
  if (node.kind != json::Node::Kind::array) return fail("the scan did not answer with a list");
  std::vector<ScannedDevice> devices;
  for (const json::Node& item : node.items) {
    VELMORA_ASSIGN_OR_RETURN(auto device, device_from_node(item));
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<ScannedDevice> devices_of_group(const std::vector<ScannedDevice>& devices,
                                            std::int32_t group) {
  std::vector<ScannedDevice> members;
  for (const auto& device : devices)
    if (device.group == group) members.push_back(device);
  return members;
}

MatrixSize matrix_of(const std::vector<ScannedDevice>& members) {
  MatrixSize size;
  for (const auto& device : members) {
    size.rows = std::max(size.rows, device.row);
    size.cols = std::max(size.cols, device.col);
  }
  return size;
}

std::vector<WallProblem> wall_problems(const std::vector<ScannedDevice>& members,
                                       std::int32_t group) {
  const std::string name = "group " + std::to_string(group);
  if (members.empty()) return {{"no device of " + name + " answered the scan", "没有设备应答扫描"}};
  if (auto positions = bad_positions(members); !positions.empty()) return positions;
  std::vector<WallProblem> problems;
  Claims claims;
  for (const auto& device : members) claims[{device.row, device.col}].push_back(device.ip);
  for (const auto& [position, ips] : claims)
    if (ips.size() >= 2) {
      const std::string place = position_text(position.first, position.second);
      problems.push_back(
          {"tile " + place + " is claimed by " + std::to_string(ips.size()) +
               " devices: " + listed(ips),
           place + " 有 " + std::to_string(ips.size()) + " 台设备：" + listed_for_operator(ips)});
    }
  if (auto holes = holes_problem(claims, matrix_of(members), name)) problems.push_back(*holes);
  return problems;
}

std::vector<std::string> layout_problems(const std::vector<ScannedDevice>& members,
                                         std::int32_t group) {
  std::vector<std::string> texts;
  for (auto& problem : wall_problems(members, group)) texts.push_back(std::move(problem.text));
  return texts;
}

std::string operator_refusal(std::int32_t group, const std::vector<WallProblem>& problems) {
  std::string joined;
  for (const auto& problem : problems)
    joined += (joined.empty() ? "" : "；") + problem.operator_text;
  return "组 " + std::to_string(group) + "：" + joined;
}

Outcome<WallPlan> plan_wall(const std::vector<ScannedDevice>& scanned, std::int32_t group) {
  const auto members = devices_of_group(scanned, group);
  const auto problems = layout_problems(members, group);
  if (!problems.empty()) {
    std::string message;
    for (const auto& problem : problems) message += (message.empty() ? "" : "\n") + problem;
    // A group nobody answers for is not there; any other layout is the devices' own conflict.
    return fail(message, members.empty() ? FailureKind::not_found : FailureKind::internal);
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

namespace {

// The width every device uses, or the problem that names each one's; `devices` in plan order.
std::variant<std::int32_t, WallProblem> blend_of(const std::vector<ScannedDevice>& devices,
                                                 std::int32_t group) {
  std::set<std::int32_t> widths;
  std::string list;
  std::string named;
  for (const auto& device : devices) {
    widths.insert(device.blendPct);
    const std::string width = device.ip + " " + std::to_string(device.blendPct) + "%";
    list += (list.empty() ? "" : ", ") + width;
    named += (named.empty() ? "" : "、") + width;
  }
  if (widths.size() == 1) return *widths.begin();
  // The request has to name the width the devices do not agree on: on the command line an
  // option, in the window the slicing tab's field.
  return WallProblem{"the devices of group " + std::to_string(group) +
                         " report different blend widths (" + list + "); choose one with --blend",
                     "设备的融合带宽不一致（" + named + "），请在“融合带宽”中填写一个值"};
}

std::vector<ScannedDevice> plan_devices(const WallPlan& plan) {
  std::vector<ScannedDevice> devices;
  for (const auto& tile : plan.tiles) devices.push_back(tile.device);
  return devices;
}

}  // namespace

Outcome<std::int32_t> common_blend(const WallPlan& plan) {
  auto blend = blend_of(plan_devices(plan), plan.group);
  if (const auto* problem = std::get_if<WallProblem>(&blend))
    return fail(problem->text, FailureKind::invalid_argument);
  return std::get<std::int32_t>(blend);
}

std::optional<WallProblem> blend_problem(const WallPlan& plan) {
  auto blend = blend_of(plan_devices(plan), plan.group);
  if (auto* problem = std::get_if<WallProblem>(&blend)) return std::move(*problem);
  return std::nullopt;
}

WallLayout wall_layout(const std::vector<ScannedDevice>& scanned, std::int32_t group,
                       std::optional<std::int32_t> chosen_blend) {
  WallLayout layout;
  layout.group = group;
  const auto members = devices_of_group(scanned, group);
  layout.problems = wall_problems(members, group);
  const MatrixSize size = matrix_of(members);
  layout.size = {std::max(size.rows, 0), std::max(size.cols, 0)};

  Claims claims;
  for (const auto& device : members)
    if (device.row >= 1 && device.col >= 1) claims[{device.row, device.col}].push_back(device.ip);
  if (static_cast<std::int64_t>(layout.size.rows) * layout.size.cols <= kWallLayoutCells) {
    for (std::int32_t r = 1; r <= layout.size.rows; ++r)
      for (std::int32_t c = 1; c <= layout.size.cols; ++c) {
        auto found = claims.find({r, c});
        layout.cells.push_back(
            {r, c, found == claims.end() ? std::vector<std::string>{} : found->second});
      }
  } else {
    // The map keeps row order: by row, then column.
    for (const auto& [position, ips] : claims)
      layout.cells.push_back({position.first, position.second, ips});
  }

  if (members.empty()) return layout;
  if (chosen_blend) {
    layout.blend = chosen_blend;
    return layout;
  }
  // By place, as the plan orders its tiles, so the sentence reads as distribute_video's.
  std::vector<ScannedDevice> placed = members;
  std::stable_sort(placed.begin(), placed.end(),
                   [](const ScannedDevice& a, const ScannedDevice& b) {
                     return std::pair(a.row, a.col) < std::pair(b.row, b.col);
                   });
  auto blend = blend_of(placed, group);
  if (auto* problem = std::get_if<WallProblem>(&blend))
    layout.problems.push_back(std::move(*problem));
  else
    layout.blend = std::get<std::int32_t>(blend);
  return layout;
}

std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

std::optional<std::uint64_t> listed_size(const json::Node& entry) {
  const json::Node* size = entry.find("size");
  if (size == nullptr) return std::nullopt;
  if (size->kind == json::Node::Kind::integer && size->integer >= 0)
    return static_cast<std::uint64_t>(size->integer);
  if (size->kind == json::Node::Kind::unsigned_integer) return size->unsigned_integer;
  return std::nullopt;
}

bool lists_name(const json::Node& entry, std::string_view name) {
  if (entry.kind != json::Node::Kind::object) return false;
  const json::Node* entry_name = entry.find("name");
  return entry_name != nullptr && entry_name->kind == json::Node::Kind::string &&
         entry_name->string == name;
}

}  // namespace

Status check_listing(std::string_view reply, std::string_view name, std::uint64_t size) {
  auto parsed = json::parse(reply);
  if (!parsed)
    return fail("its file list is not JSON: " + json::describe_at(parsed.failure(), reply),
                FailureKind::device_refused);
  const json::Node& list = *parsed;
  if (list.kind != json::Node::Kind::array)
    return fail("its file list is not a list", FailureKind::device_refused);
  for (const json::Node& entry : list.items) {
    if (!lists_name(entry, name)) continue;
    const auto stored = listed_size(entry);
    if (!stored)
      return fail("its file list gives no size for " + std::string(name),
                  FailureKind::device_refused);
    if (*stored != size)
      return fail("it stores " + std::string(name) + " with " + std::to_string(*stored) +
                      " bytes instead of " + std::to_string(size),
                  FailureKind::device_refused);
    return ok_status();
  }
  return fail("its file list has no " + std::string(name), FailureKind::device_refused);
}

}  // namespace velmora::workflows
