// SPDX-License-Identifier: MIT
// The workflows library's pure parts: reading a scan, planning a wall (matrix size, holes,
// duplicates, tile assignment), judging file lists, snapshot entries, the messages of a snapshot
// apply, and the diff of `watch`.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "snapshot/snapshot.hpp"
#include "support/snapshot_entry.hpp"
#include "workflows/snapshots.hpp"
#include "workflows/wall.hpp"
#include "workflows/watch.hpp"

namespace velmora::workflows {
namespace {

// Feeds hand-built device lists to the pure workflow functions and compares the results by value,
// or by a fragment of the error text. The same records enter at different stages: serialized as a
// scan answer, planned into a wall, turned into snapshot entries and save arguments, or diffed as
// before and after. Snapshot configs built by hand cover the last stage, the messages sent to a
// device. Each test builds its own data, so no state is shared and the order of tests doesn't
// matter.
ScannedDevice device(std::string ip, std::int32_t group, std::int32_t row, std::int32_t col,
                     std::int32_t blend = 20, double gamma = 2.2) {
  // Positional initialization, so the arguments must follow the member order. The fifth member,
  // isMaster, is fixed to false here; a test that needs a master sets it afterwards.
  return ScannedDevice{std::move(ip), group, row, col, false, blend, gamma};
}

// A scan result exactly as `scan_devices` writes it.
json::Value scan_value(const std::vector<ScannedDevice>& devices) {
  // Going through the production to_json keeps the member names in step with the reader, which
  // makes ReadsEveryMemberOfEveryDevice a true round trip.
  json::Array array;
  for (const auto& d : devices) array.push_back(discovery::to_json(d));
  return array;
}

TEST(ScanResult, ReadsEveryMemberOfEveryDevice) {
  // The values differ from the helper's defaults, so a reader that dropped a member and filled in
  // a default would fail the comparison. Group -3 and blend 0 must come through unchanged: reading
  // does not judge ranges.
  std::vector<ScannedDevice> devices{device("10.77.0.11", 1, 1, 2, 35, 1.8),
                                     device("10.77.0.12", -3, 4, 1, 0, 2.0)};
  devices[1].isMaster = true;
  auto read = devices_from_scan(scan_value(devices));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, devices);

  // An empty list is a valid scan in which nobody answered, not an error. Whether that is enough
  // for a wall is left to plan_wall, which refuses a group without devices.
  auto empty = devices_from_scan(json::Array{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ScanResult, RefusesWhatIsNotADeviceList) {
  struct Case {
    json::Value value;
    std::string expected;
  };
  // Each case gets one level deeper: not a list, an element that is no record, a record with
  // members missing, and a complete record with a wrong type. The third lacks everything after
  // group, yet the error names `row`, the first one missing. In the fourth, group 1.5 must be
  // refused, not truncated to 1.
  const std::vector<Case> cases{
      {json::Value("text"), "not answer with a list"},
      {json::Array{json::Value(3)}, "not a device"},
      {json::Array{json::Record{{"ip", "10.0.0.1"}, {"group", 1}}}, "missing field `row`"},
      {json::Array{json::Record{{"ip", "10.0.0.1"},
                                {"group", 1.5},
                                {"row", 1},
                                {"col", 1},
                                {"isMaster", false},
                                {"blendPct", 20},
                                {"gamma", 2.2}}},
       "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = devices_from_scan(c.value);
    // ASSERT leaves the whole test at the first failure, so error() below is never called on a
    // result that holds a value. The text streamed after an assertion is evaluated only when it
    // fails.
    ASSERT_FALSE(read) << json::write_compact(c.value);
    EXPECT_NE(read.error().find(c.expected), std::string::npos) << read.error();
  }
}

TEST(WallPlan, AssignsEachTileToTheDeviceAtItsRowAndColumn) {
  // Scan order is not position order, and a device of another group sits at (1,1) too.
  const std::vector<ScannedDevice> scanned{device("10.0.0.4", 1, 2, 2), device("10.0.0.9", 2, 1, 1),
                                           device("10.0.0.2", 1, 1, 2), device("10.0.0.3", 1, 2, 1),
                                           device("10.0.0.1", 1, 1, 1)};
  auto plan = plan_wall(scanned, 1);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->size, (MatrixSize{2, 2}));
  ASSERT_EQ(plan->tiles.size(), 4U);
  const std::vector<std::string> ips{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& tile = plan->tiles[i];
    EXPECT_EQ(tile.index, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(tile.device.ip, ips[i]);
    EXPECT_EQ(tile.row, tile.device.row);
    EXPECT_EQ(tile.col, tile.device.col);
    // Tiles are numbered row by row from 1, and the 2 is this wall's column count: (2,1) gives (2
    // - 1) * 2 + 1 = 3, the place of 10.0.0.3.
    EXPECT_EQ(tile.index, (tile.row - 1) * 2 + tile.col);
  }
}

TEST(WallPlan, MatrixSizeIsTheLargestRowAndColumn) {
  struct Case {
    std::vector<ScannedDevice> devices;
    MatrixSize size;
  };
  // Rows and columns are maximized independently over all devices, so no single position in the
  // list decides the size. In the second case column 3 comes first and column 2 last, and the
  // answer is still 1 x 3. Each wall here is full, which is why the tile count must equal the
  // device count below.
  const std::vector<Case> cases{
      {{device("a", 1, 1, 1)}, {1, 1}},
      {{device("a", 1, 1, 3), device("b", 1, 1, 1), device("c", 1, 1, 2)}, {1, 3}},
      {{device("a", 1, 2, 1), device("b", 1, 1, 1), device("c", 1, 3, 1)}, {3, 1}},
      {{device("a", 1, 2, 3), device("b", 1, 1, 1), device("c", 1, 1, 2), device("d", 1, 1, 3),
        device("e", 1, 2, 1), device("f", 1, 2, 2)},
       {2, 3}},
  };
  for (const auto& c : cases) {
    auto plan = plan_wall(c.devices, 1);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->size, c.size);
    EXPECT_EQ(plan->tiles.size(), c.devices.size());
  }
}

TEST(WallPlan, RefusesHolesDuplicatesAndBadPositionsNamingThem) {
  struct Case {
    const char* what;
    std::vector<ScannedDevice> devices;
    std::vector<std::string> named;
  };
  // The size comes from the group's own devices, so a stray position enlarges the wall and shows
  // up as holes. The far-away pair spans 1000 x 1000 = 1,000,000 tiles with 2 filled, leaving
  // 999,998 holes; the error names the first 8 and counts the other 999,990, which keeps it short.
  // Positions below 1 are refused because tile numbers count from (1,1).
  const std::vector<Case> cases{
      {"hole",
       {device("10.0.0.1", 1, 1, 1), device("10.0.0.2", 1, 1, 2), device("10.0.0.3", 1, 2, 1)},
       {"the 2 x 2 wall of group 1 has no device at (2,2)"}},
      {"hole left by a device of another group",
       {device("10.0.0.1", 1, 1, 1), device("10.0.0.2", 2, 1, 2), device("10.0.0.3", 1, 1, 3)},
       {"no device at (1,2)"}},
      {"duplicate",
       {device("10.0.0.1", 1, 1, 1), device("10.0.0.7", 1, 1, 1), device("10.0.0.2", 1, 1, 2)},
       {"tile (1,1) is claimed by 2 devices: 10.0.0.1 and 10.0.0.7"}},
      {"duplicate and hole",
       {device("10.0.0.1", 1, 1, 1), device("10.0.0.2", 1, 1, 1), device("10.0.0.3", 1, 2, 2)},
       {"tile (1,1) is claimed by 2 devices: 10.0.0.1 and 10.0.0.2", "no device at (1,2), (2,1)"}},
      {"three on one tile",
       {device("a", 1, 1, 1), device("b", 1, 1, 1), device("c", 1, 1, 1)},
       {"claimed by 3 devices: a, b and c"}},
      {"row zero",
       {device("10.0.0.5", 1, 0, 1), device("10.0.0.1", 1, 1, 1)},
       {"10.0.0.5 reports position (0,1); rows and columns count from 1"}},
      {"negative column", {device("10.0.0.5", 1, 1, -2)}, {"position (1,-2)"}},
      {"empty group", {device("10.0.0.1", 2, 1, 1)}, {"no device of group 1 answered the scan"}},
      {"far-away device",
       {device("10.0.0.1", 1, 1, 1), device("10.0.0.2", 1, 1000, 1000)},
       {"the 1000 x 1000 wall", "(1,2), (1,3)", "and 999990 more"}},
  };
  for (const auto& c : cases) {
    auto plan = plan_wall(c.devices, 1);
    ASSERT_FALSE(plan) << c.what;
    // All fragments of a case must occur in the same error. "duplicate and hole" depends on this:
    // planning has to collect its problems instead of stopping at the first.
    for (const auto& text : c.named)
      EXPECT_NE(plan.error().find(text), std::string::npos)
          << c.what << ": expected \"" << text << "\" in:\n"
          << plan.error();
  }
}

TEST(WallPlan, BlendComesFromTheDevicesWhenTheyAgree) {
  auto same = plan_wall({device("a", 1, 1, 1, 25), device("b", 1, 1, 2, 25)}, 1);
  ASSERT_TRUE(same);
  auto blend = common_blend(*same);
  ASSERT_TRUE(blend);
  EXPECT_EQ(*blend, 25);

  // Differing blends do not stop the planning; only common_blend refuses them. It picks no value
  // itself but lists what each device reports and points to the option that settles it.
  auto mixed = plan_wall({device("a", 1, 1, 1, 25), device("b", 1, 1, 2, 10)}, 1);
  ASSERT_TRUE(mixed);
  auto refused = common_blend(*mixed);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("a 25%, b 10%"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("--blend"), std::string::npos);
}

TEST(TileNames, BaseNameIsTheLastComponent) {
  // Only the part after the last slash remains; parentheses, commas and non-ASCII characters pass
  // through unchanged. A name without a slash comes back whole.
  EXPECT_EQ(base_name("/media/clips/show_(1,2)_组3_02.mp4"), "show_(1,2)_组3_02.mp4");
  EXPECT_EQ(base_name("show.mp4"), "show.mp4");
}

TEST(FileListCheck, WantsTheTileUnderItsNameWithItsSize) {
  const std::string name = "show_(1,1)_组1_01.mp4";
  struct Case {
    std::string reply;
    std::string problem;  // empty: accepted
  };
  // The entry is looked up by name first and its size compared afterwards, so other files in the
  // list are ignored, as old.mp4 shows. A size given as a string counts as no size. An empty reply
  // is not JSON, whereas "[]" is a valid list that merely lacks the file.
  const std::vector<Case> cases{
      {R"([{"name":"old.mp4","size":5,"ip":"a"},{"name":"show_(1,1)_组1_01.mp4","size":1234,"ip":"a"}])",
       ""},
      {R"([{"name":"show_(1,1)_组1_01.mp4","size":1000,"ip":"a"}])",
       "stores show_(1,1)_组1_01.mp4 with 1000 bytes instead of 1234"},
      {R"([{"name":"show_(1,2)_组1_02.mp4","size":1234,"ip":"a"}])",
       "has no show_(1,1)_组1_01.mp4"},
      {"[]", "has no"},
      {R"([{"name":"show_(1,1)_组1_01.mp4","ip":"a"}])", "gives no size"},
      {R"([{"name":"show_(1,1)_组1_01.mp4","size":"1234"}])", "gives no size"},
      {"{\"name\":1}", "not a list"},
      {"", "not JSON"},
      {"[1,", "not JSON"},
  };
  for (const auto& c : cases) {
    auto checked = check_listing(c.reply, name, 1234);
    if (c.problem.empty()) {
      EXPECT_TRUE(checked) << c.reply << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.reply;
      EXPECT_NE(checked.error().find(c.problem), std::string::npos) << checked.error();
    }
  }
}

TEST(SnapshotEntries, TakePositionBlendAndGammaFromTheScan) {
  const std::vector<ScannedDevice> members{device("10.0.0.1", 1, 1, 1, 20, 2.2),
                                           device("10.0.0.2", 1, 1, 2, 35, 1.8)};
  const auto entries = snapshot_entries(members);
  ASSERT_EQ(entries.size(), 2U);
  // What a scan does not report gets neutral values: feathering on, red zone off, color gains and
  // brightness 1. The group is not part of an entry; it travels once, as groupId in the save
  // arguments.
  const snapshot::DeviceSnapshot expected =
      test_support::snapshot_entry("10.0.0.2", 1, 2, 35, true, false, 1, 1, 1, 1, 1.8F);
  EXPECT_EQ(entries[1], expected);
  // The float literal matters: 2.2F and the double 2.2 are different values, so comparing against
  // the double would fail.
  EXPECT_EQ(entries[0].settings.gamma, 2.2F);

  // The arguments decode as `save_snapshot` decodes its device entries.
  const auto args = save_snapshot_arguments(3, {1, 2}, entries);
  // Writing and parsing again puts the arguments through real JSON text, so the checks below see
  // the names and numbers a receiver would, and the entries must survive the conversion to text
  // exactly.
  const std::string text = json::write_compact(args);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok());
  const auto& node = parsed.value();
  ASSERT_NE(node.find("groupId"), nullptr);
  EXPECT_EQ(node.find("groupId")->integer, 3);
  EXPECT_EQ(node.find("matrixRows")->integer, 1);
  EXPECT_EQ(node.find("matrixCols")->integer, 2);
  auto devices = json::decode_array(*node.find("devices"), snapshot::decode_device);
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(devices.value(), entries);
  // What the scan measured, so that an apply leaves feathering, red zone and gains alone.
  auto captured = snapshot::decode_captured_strict(*node.find("captured"));
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_EQ(*captured, (std::vector<std::string>{"ip", "row", "col", "blend_pct", "gamma"}));
}

TEST(ApplyMessages, CarryEveryFieldAsThePageWritesIt) {
  // After the two strings come group 3, 2 rows and 4 columns. All three differ, so a swap would
  // show in the messages.
  snapshot::SnapshotConfig config{"1.0", "2024-05-01T08:30:15+00:00", 3, 2, 4, {}};
  config.devices.push_back(test_support::snapshot_entry("10.0.0.7", 2, 3, 25, false, true, 0.5F,
                                                        1.0F, 1.25F, 0.8F, 2.2F));
  config.devices.push_back(test_support::snapshot_entry(
      "10.0.0.8", 1, 1, 0, true, false, 1, 1, 1, 1, std::numeric_limits<float>::quiet_NaN()));
  const auto plan = apply_messages(config);
  ASSERT_EQ(plan.size(), 2U);
  EXPECT_EQ(plan[0].ip, "10.0.0.7");
  // Comparing whole vectors fixes the order of sending as well as the text: group and matrix, then
  // position, then the picture settings, with gamma last. The index 6 and back() used further down
  // rely on that order.
  const std::vector<std::string> expected{
      R"({"cmd":"SET_GROUP_ID","groupId":3})",
      R"({"cmd":"SET_MATRIX_ROWS","rows":2})",
      R"({"cmd":"SET_MATRIX_COLS","cols":4})",
      R"({"cmd":"SET_SELF_ROW","row":2})",
      R"({"cmd":"SET_SELF_COL","col":3})",
      R"({"cmd":"SET_BLEND_PCT","blendPct":25})",
      R"({"cmd":"SET_ENABLE_FEATHER","enableFeather":false})",
      R"({"cmd":"SET_SHOW_RED_ZONE","showRedZone":true})",
      R"({"cmd":"SET_COLOR_R","colorR":0.5})",
      R"({"cmd":"SET_COLOR_G","colorG":1})",
      R"({"cmd":"SET_COLOR_B","colorB":1.25})",
      R"({"cmd":"SET_BRIGHTNESS","brightness":0.8})",
      R"({"cmd":"SET_GAMMA","gamma":2.2})",
  };
  EXPECT_EQ(plan[0].messages, expected);
  // Every message is JSON with "cmd" first; a gamma that is not a number goes out as null.
  for (const auto& message : plan[1].messages) {
    auto parsed = json::parse(message);
    ASSERT_TRUE(parsed.ok()) << message;
    EXPECT_EQ(parsed.value().members.front().first, "cmd");
  }
  EXPECT_EQ(plan[1].messages.back(), R"({"cmd":"SET_GAMMA","gamma":null})");
  EXPECT_EQ(plan[1].messages[6], R"({"cmd":"SET_ENABLE_FEATHER","enableFeather":true})");
  // Numbers take the shortest text that still identifies the float, as with 0.8 above, without a
  // trailing ".0" or a plus sign in the exponent.
  EXPECT_EQ(number_text(-1.0F), "-1");
  EXPECT_EQ(number_text(1e30F), "1e30");
  // Messages are grouped by device, so a config without entries yields nothing at all, not even
  // group and matrix.
  EXPECT_TRUE(apply_messages(snapshot::SnapshotConfig{}).empty());
}

// Group and matrix always; of an entry only what the snapshot captured, every member when it
// names none (older and hand-written files).
TEST(ApplyMessages, SendOnlyTheCapturedMembersOfEachEntry) {
  using Captured = std::optional<std::vector<std::string>>;
  const std::vector<std::string> group_and_matrix{R"({"cmd":"SET_GROUP_ID","groupId":3})",
                                                  R"({"cmd":"SET_MATRIX_ROWS","rows":2})",
                                                  R"({"cmd":"SET_MATRIX_COLS","cols":4})"};
  // Copies the common prefix for each case, so appending one case's messages leaves the others
  // untouched.
  auto with = [&](std::vector<std::string> entry_messages) {
    auto all = group_and_matrix;
    all.insert(all.end(), entry_messages.begin(), entry_messages.end());
    return all;
  };
  struct Case {
    Captured captured;
    std::vector<std::string> expected;
  };
  // The captured list works as a filter and does not set the order: brightness is listed before
  // show_red_zone, yet the red zone message goes first. An empty list differs from no list: the
  // former sends only group and matrix, the latter everything. Names without a message, such as
  // "ip" or "play_mode", are skipped, and matching is case-sensitive, so "Gamma" sends nothing.
  const Case cases[] = {
      {scanned_members(),
       with({R"({"cmd":"SET_SELF_ROW","row":2})", R"({"cmd":"SET_SELF_COL","col":3})",
             R"({"cmd":"SET_BLEND_PCT","blendPct":25})", R"({"cmd":"SET_GAMMA","gamma":1.8})"})},
      {std::vector<std::string>{"ip", "brightness", "show_red_zone"},
       with({R"({"cmd":"SET_SHOW_RED_ZONE","showRedZone":true})",
             R"({"cmd":"SET_BRIGHTNESS","brightness":0.8})"})},
      {std::vector<std::string>{}, group_and_matrix},
      {std::vector<std::string>{"play_mode", "Gamma"}, group_and_matrix},
      {std::nullopt,
       with({R"({"cmd":"SET_SELF_ROW","row":2})", R"({"cmd":"SET_SELF_COL","col":3})",
             R"({"cmd":"SET_BLEND_PCT","blendPct":25})",
             R"({"cmd":"SET_ENABLE_FEATHER","enableFeather":false})",
             R"({"cmd":"SET_SHOW_RED_ZONE","showRedZone":true})",
             R"({"cmd":"SET_COLOR_R","colorR":0.5})", R"({"cmd":"SET_COLOR_G","colorG":1})",
             R"({"cmd":"SET_COLOR_B","colorB":1.25})",
             R"({"cmd":"SET_BRIGHTNESS","brightness":0.8})",
             R"({"cmd":"SET_GAMMA","gamma":1.8})"})},
  };
  for (const Case& c : cases) {
    snapshot::SnapshotConfig config{"1.0", "t", 3, 2, 4, {}};
    config.devices.push_back(test_support::snapshot_entry("10.0.0.7", 2, 3, 25, false, true, 0.5F,
                                                          1.0F, 1.25F, 0.8F, 1.8F));
    config.captured = c.captured;
    const auto plan = apply_messages(config);
    ASSERT_EQ(plan.size(), 1U);
    EXPECT_EQ(plan[0].messages, c.expected)
        << (c.captured ? json::write_compact(json::Array(c.captured->begin(), c.captured->end()))
                       : "no captured list");
  }
}

TEST(WatchDiff, ReportsAppearedVanishedAndChangedByAddress) {
  const auto a = device("10.0.0.1", 1, 1, 1);
  const auto b = device("10.0.0.2", 1, 1, 2);
  const auto c = device("10.0.0.3", 2, 1, 1);
  // Keeps its address while row and blend differ, so it has to count as one change, not as a
  // device that vanished and another that appeared.
  auto b_moved = b;
  b_moved.row = 2;
  b_moved.blendPct = 35;
  struct Case {
    std::vector<ScannedDevice> before, after;
    std::vector<Change> expected;
  };
  // Appeared and changed devices come in the order of the new scan, followed by the vanished ones
  // in the order of the old. Reordering alone is no change. The third member holds the earlier
  // state and is filled only for a change; a vanished device is reported with its old values.
  const std::vector<Case> cases{
      {{}, {a, b}, {{ChangeKind::appeared, a, {}}, {ChangeKind::appeared, b, {}}}},
      {{a, b}, {b, a}, {}},
      {{a, b, c}, {a}, {{ChangeKind::vanished, b, {}}, {ChangeKind::vanished, c, {}}}},
      {{a, b},
       {c, b_moved},
       {{ChangeKind::appeared, c, {}},
        {ChangeKind::changed, b_moved, b},
        {ChangeKind::vanished, a, {}}}},
  };
  for (const auto& c_ : cases) EXPECT_EQ(diff_scans(c_.before, c_.after), c_.expected);

  // Only what differs is listed. Row and column count as one item, so moving from row 1 to row 2
  // prints both full positions although the column stayed at 2.
  EXPECT_EQ(change_details(b, b_moved), "position (1,2) -> (2,2), blend 20% -> 35%");
  auto gamma = a;
  gamma.gamma = 1.8;
  gamma.isMaster = true;
  EXPECT_EQ(change_details(a, gamma), "master no -> yes, gamma 2.2 -> 1.8");
}

}  // namespace
}  // namespace velmora::workflows
