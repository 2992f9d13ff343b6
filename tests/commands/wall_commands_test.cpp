// SPDX-License-Identifier: MIT
// wall_plan, compare_scans and watch_scan through the command table: the wall map, the scan
// comparison and the watch's roster every face draws, with the rules distribute_video refuses a
// wall by.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <string_view>

#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "protocol/settings.hpp"
#include "support/hosts.hpp"
#include "support/scratch_dir.hpp"
#include "walls/store.hpp"

namespace velmora {
namespace {

using test_support::NullHost;

// "ok:" and the compact success value, or the failure text.
std::string answer(CommandTable& table, std::string_view command, const std::string& args) {
  // Malformed test arguments are reported under their own text, so they cannot pass for an error
  // of the command under test.
  auto parsed = arguments_from_text(args);
  if (!parsed) return "bad test arguments: " + parsed.error();
  // The future makes the callback-based submit synchronous. The callback must run exactly once:
  // without it get() would wait forever, and a second set_value would throw.
  std::promise<CommandOutcome> promise;
  table.engine().submit(Face::local, command, *parsed,
                        [&](CommandOutcome o) { promise.set_value(std::move(o)); });
  auto outcome = promise.get_future().get();
  return outcome ? "ok:" + json::write_compact(*outcome) : outcome.error();
}

// A device record as scan_devices writes it.
std::string dev(std::string_view ip, int group, int row, int col, int blend = 20,
                double gamma = 2.2, bool master = false) {
  // The tests compare whole texts, and compare_scans and watch_scan echo device records, so this
  // string serves both as input and as expected output. Member order and number format therefore
  // have to match the backend's; gamma goes through format_f64 for that reason. The closing brace
  // must stay last, since the watch test cuts it off to append members.
  return R"({"ip":")" + std::string(ip) + R"(","group":)" + std::to_string(group) + R"(,"row":)" +
         std::to_string(row) + R"(,"col":)" + std::to_string(col) + R"(,"isMaster":)" +
         (master ? "true" : "false") + R"(,"blendPct":)" + std::to_string(blend) + R"(,"gamma":)" +
         json::format_f64(gamma) + "}";
}

class WallCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(table_); }
  std::string call(std::string_view command, const std::string& args) {
    return answer(table_, command, args);
  }
  // The host has to be declared before the table, which is built on it. No directory is given
  // because these tests pass the device data in the arguments.
  NullHost host_;
  CommandTable table_{host_};
};

struct PlanCase {
  const char* name;
  std::string devices;  // the members of a JSON array
  int group;
  std::string expected;
};

// The wall's size is the highest row and column claimed within the group, and its cells come row
// by row whatever order the scan had. Problems are part of a successful answer, so even an empty
// or contradictory wall starts with "ok:".
TEST_F(WallCommands, WallPlanCases) {
  // In the first case the group 2 device also sits at (1,1) with a 35% blend, yet neither claims
  // the place nor disturbs the common 20%. A doubly claimed place has a null ip but is not
  // reported as a hole too. The far-off wall has 100000 x 100000 = 10000000000 places; less the 2
  // claimed that leaves 9999999998 holes, of which 8 are named and 9999999990 counted. That count
  // does not fit in 32 bits, and listing every cell would be hopeless.
  const PlanCase cases[] = {
      {"full 2x2 wall, other groups ignored, scan order kept per cell",
       dev("10.0.0.4", 1, 2, 2) + "," + dev("10.0.0.9", 2, 1, 1, 35) + "," +
           dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.2", 1, 1, 2) + "," +
           dev("10.0.0.3", 1, 2, 1),
       1,
       R"({"group":1,"rows":2,"cols":2,"blendPct":20,"cells":[)"
       R"({"row":1,"col":1,"ip":"10.0.0.1"},{"row":1,"col":2,"ip":"10.0.0.2"},)"
       R"({"row":2,"col":1,"ip":"10.0.0.3"},{"row":2,"col":2,"ip":"10.0.0.4"}],"problems":[]})"},
      {"holes are null cells and a problem",
       dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.6", 1, 2, 3), 1,
       R"({"group":1,"rows":2,"cols":3,"blendPct":20,"cells":[)"
       R"({"row":1,"col":1,"ip":"10.0.0.1"},{"row":1,"col":2,"ip":null},)"
       R"({"row":1,"col":3,"ip":null},{"row":2,"col":1,"ip":null},{"row":2,"col":2,"ip":null},)"
       R"({"row":2,"col":3,"ip":"10.0.0.6"}],)"
       R"j("problems":["the 2 x 3 wall of group 1 has no device at (1,2), (1,3), (2,1), (2,2)"]})j"},
      {"a doubly claimed place lists its claimants in scan order",
       dev("10.0.0.7", 3, 1, 2) + "," + dev("10.0.0.1", 3, 1, 1) + "," + dev("10.0.0.5", 3, 1, 2),
       3,
       R"({"group":3,"rows":1,"cols":2,"blendPct":20,"cells":[)"
       R"({"row":1,"col":1,"ip":"10.0.0.1"},)"
       R"({"row":1,"col":2,"ip":null,"claimants":["10.0.0.7","10.0.0.5"]}],)"
       R"("problems":["tile (1,2) is claimed by 2 devices: 10.0.0.7 and 10.0.0.5"]})"},
      {"blend disagreement: null blend, named by place as distribute_video names it",
       dev("10.0.0.2", 1, 1, 2, 30) + "," + dev("10.0.0.1", 1, 1, 1, 20), 1,
       R"({"group":1,"rows":1,"cols":2,"blendPct":null,"cells":[)"
       R"({"row":1,"col":1,"ip":"10.0.0.1"},{"row":1,"col":2,"ip":"10.0.0.2"}],)"
       R"("problems":["the devices of group 1 report different blend widths )"
       R"((10.0.0.1 20%, 10.0.0.2 30%); choose one with --blend"]})"},
      {"empty group", dev("10.0.0.1", 1, 1, 1), 4,
       R"({"group":4,"rows":0,"cols":0,"blendPct":null,"cells":[],)"
       R"("problems":["no device of group 4 answered the scan"]})"},
      {"a position below 1 occupies no cell",
       dev("10.0.0.1", 1, 0, 1) + "," + dev("10.0.0.2", 1, 1, 1), 1,
       R"({"group":1,"rows":1,"cols":1,"blendPct":20,"cells":[{"row":1,"col":1,"ip":"10.0.0.2"}],)"
       R"("problems":["10.0.0.1 reports position (0,1); rows and columns count from 1"]})"},
      {"a far-off position lists only the claimed places",
       dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.2", 1, 100000, 100000), 1,
       R"({"group":1,"rows":100000,"cols":100000,"blendPct":20,"cells":[)"
       R"({"row":1,"col":1,"ip":"10.0.0.1"},{"row":100000,"col":100000,"ip":"10.0.0.2"}],)"
       R"("problems":["the 100000 x 100000 wall of group 1 has no device at (1,2), (1,3), (1,4), )"
       R"((1,5), (1,6), (1,7), (1,8), (1,9) and 9999999990 more"]})"},
  };
  // The checks are non-fatal and print the case's name, so one failing wall does not hide the
  // others.
  for (const auto& c : cases)
    EXPECT_EQ(call("wall_plan",
                   R"({"devices":[)" + c.devices + R"(],"group":)" + std::to_string(c.group) + "}"),
              "ok:" + c.expected)
        << c.name;
}

// The width a distribution would cut with settles the devices' disagreement, nothing else.
TEST_F(WallCommands, AChosenBlendWidthSettlesTheDisagreementOnly) {
  // The devices report 30, 20 and 20, and place (2,1) is empty, so this wall has two independent
  // problems before a width is chosen.
  const std::string devices = "[" + dev("10.0.0.2", 1, 1, 2, 30) + "," +
                              dev("10.0.0.1", 1, 1, 1, 20) + "," + dev("10.0.0.3", 1, 2, 2) + "]";
  // The chosen 25 is reported although no device has it. The raw string around the problems needs
  // its own delimiter because the text contains a parenthesis followed by a quote, which would end
  // a plain one.
  EXPECT_EQ(call("wall_plan", R"({"devices":)" + devices + R"(,"group":1,"blendPct":25})"),
            R"(ok:{"group":1,"rows":2,"cols":2,"blendPct":25,"cells":[)"
            R"({"row":1,"col":1,"ip":"10.0.0.1"},{"row":1,"col":2,"ip":"10.0.0.2"},)"
            R"({"row":2,"col":1,"ip":null},{"row":2,"col":2,"ip":"10.0.0.3"}],)"
            R"j("problems":["the 2 x 2 wall of group 1 has no device at (2,1)"]})j");
}

// An unknown key is ignored and an empty device list is a valid plan of size 0 x 0, while missing
// data is refused.
TEST_F(WallCommands, WallPlanTakesTheScanAnswerAndRefusesOtherShapes) {
  EXPECT_EQ(call("wall_plan", R"({"devices":[],"group":1,"extra":true})"),
            R"(ok:{"group":1,"rows":0,"cols":0,"blendPct":null,"cells":[],)"
            R"("problems":["no device of group 1 answered the scan"]})");
  // The group is missing inside a device record here, so the error blames `devices`; in the next
  // check the command's own `group` key is missing and is blamed itself.
  EXPECT_EQ(call("wall_plan", R"({"devices":[{"ip":"10.0.0.1"}],"group":1})"),
            "invalid args `devices` for command `wall_plan`: missing field `group`");
  EXPECT_EQ(call("wall_plan", R"({"devices":[]})"),
            "invalid args `group` for command `wall_plan`: command wall_plan missing required key "
            "group");
}

TEST_F(WallCommands, CompareScans) {
  const std::string before = "[" + dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.2", 1, 1, 2) + "," +
                             dev("10.0.0.3", 1, 2, 1) + "," + dev("10.0.0.4", 1, 2, 2) + "]";
  // 10.0.0.2 moved and changed blend, 10.0.0.4 changed gamma and became master, 10.0.0.1 and
  // 10.0.0.3 left, 10.0.0.9 and 10.0.0.8 came.
  const std::string after = "[" + dev("10.0.0.9", 2, 1, 1) + "," +
                            dev("10.0.0.4", 1, 2, 2, 20, 1.8, true) + "," +
                            dev("10.0.0.8", 1, 3, 1) + "," + dev("10.0.0.2", 1, 1, 3, 35) + "]";
  // Devices are matched by ip, so one that moved counts as changed, not as gone and new. "new" and
  // "changed" follow the order of the later scan (9 before 8, 4 before 2), and "gone" follows the
  // earlier one (1 before 3). The changed fields are named in the order of the device record, not
  // sorted: "isMaster" comes before "gamma" as it does in dev.
  EXPECT_EQ(call("compare_scans", R"({"before":)" + before + R"(,"after":)" + after + "}"),
            "ok:{\"new\":[" + dev("10.0.0.9", 2, 1, 1) + "," + dev("10.0.0.8", 1, 3, 1) +
                "],\"changed\":[" + R"({"ip":"10.0.0.4","fields":["isMaster","gamma"],"before":)" +
                dev("10.0.0.4", 1, 2, 2) + R"(,"after":)" +
                dev("10.0.0.4", 1, 2, 2, 20, 1.8, true) + "}," +
                R"({"ip":"10.0.0.2","fields":["col","blendPct"],"before":)" +
                dev("10.0.0.2", 1, 1, 2) + R"(,"after":)" + dev("10.0.0.2", 1, 1, 3, 35) +
                "}],\"gone\":[" + dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.3", 1, 2, 1) + "]}");
  // All three lists are present even when there is nothing to report, so a caller need not test
  // for missing members.
  EXPECT_EQ(call("compare_scans", R"({"before":[],"after":[]})"),
            R"(ok:{"new":[],"changed":[],"gone":[]})");
  EXPECT_EQ(call("compare_scans", R"({"before":)" + before + R"(,"after":)" + before + "}"),
            R"(ok:{"new":[],"changed":[],"gone":[]})");
  const auto refused = call("compare_scans", R"({"before":{},"after":[]})");
  // rfind with position 0 can match only at the start, which makes this a prefix check; the
  // parser's wording after the prefix is left open.
  EXPECT_EQ(refused.rfind("invalid args `before` for command `compare_scans`: ", 0), 0U) << refused;
}

// The roster a caller keeps and hands back: the backend's offline policy applies across calls that
// share nothing else. The times a device was last seen are the call's own, so they are masked.
TEST_F(WallCommands, WatchScanKeepsTheCallersRosterAcrossCalls) {
  // b and b_wide are the same device by ip and differ only in blend width, 20 against 35.
  const std::string a = dev("10.0.0.1", 1, 1, 1), b = dev("10.0.0.2", 1, 1, 2),
                    b_wide = dev("10.0.0.2", 1, 1, 2, 35);
  // A roster entry is the device record with three more members, made by dropping the record's
  // closing brace and appending. The default "T" stands for the masked time, so expected texts
  // need no clock.
  auto entry = [](const std::string& device, bool online, int missed,
                  const std::string& seen = "T") {
    return device.substr(0, device.size() - 1) + R"(,"lastSeen":")" + seen + R"(","online":)" +
           (online ? "true" : "false") + R"(,"missedScans":)" + std::to_string(missed) + "}";
  };
  const std::regex seen(R"("lastSeen":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  std::string roster;  // the last answer's, handed back as it came
  // Makes one call with the roster of the previous one and saves the new roster for the next. The
  // first call leaves the key out altogether. The roster is cut from the raw answer before
  // masking, so the command gets its real times back and not the placeholder.
  auto scan = [&](const std::string& devices) {
    const std::string args = roster.empty()
                                 ? R"({"devices":[)" + devices + "]}"
                                 : R"({"roster":)" + roster + R"(,"devices":[)" + devices + "]}";
    const std::string answered = call("watch_scan", args);
    // The roster is the text between its key, 9 characters with quotes and colon, and the "new"
    // member that follows it. If either marker is missing or the call failed, the old roster is
    // kept and the comparison shows the failure.
    const auto at = answered.find(R"("roster":)"), end = answered.find(R"(,"new":)");
    if (answered.rfind("ok:", 0) == 0 && at != std::string::npos && end != std::string::npos)
      roster = answered.substr(at + 9, end - at - 9);
    return std::regex_replace(answered, seen, R"("lastSeen":"T")");
  };
  struct Step {
    std::string devices;
    std::string expected;
  };
  // The steps depend on each other and must run in this order. b misses one scan and stays online
  // with a count of 1; the second miss puts it offline and lists it once. When it returns with
  // another width it counts as new, not changed, its count goes back to 0 and it keeps its place
  // after a. Only in the last step, with b online before and after, is the width reported as a
  // change.
  const std::vector<Step> steps{
      {a + "," + b, R"(ok:{"roster":[)" + entry(a, true, 0) + "," + entry(b, true, 0) +
                        R"(],"new":[)" + a + "," + b + R"(],"changed":[],"offline":[]})"},
      {a, R"(ok:{"roster":[)" + entry(a, true, 0) + "," + entry(b, true, 1) +
              R"(],"new":[],"changed":[],"offline":[]})"},
      {a, R"(ok:{"roster":[)" + entry(a, true, 0) + "," + entry(b, false, 2) +
              R"(],"new":[],"changed":[],"offline":[)" + b + "]}"},
      {b_wide + "," + a, R"(ok:{"roster":[)" + entry(a, true, 0) + "," + entry(b_wide, true, 0) +
                             R"(],"new":[)" + b_wide + R"(],"changed":[],"offline":[]})"},
      {a + "," + b, R"(ok:{"roster":[)" + entry(a, true, 0) + "," + entry(b, true, 0) +
                        R"(],"new":[],"changed":[{"ip":"10.0.0.2","fields":["blendPct"],)" +
                        R"("before":)" + b_wide + R"(,"after":)" + b + R"(}],"offline":[]})"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(scan(steps[i].devices), steps[i].expected) << "call " << i + 1;

  const auto refused = call("watch_scan", R"({"roster":{},"devices":[]})");
  EXPECT_EQ(refused.rfind("invalid args `roster` for command `watch_scan`: invalid type", 0), 0U)
      << refused;
  // A full timestamp is given here so that the negative count is the one thing wrong with the
  // entry.
  EXPECT_EQ(call("watch_scan", R"({"roster":[)" + entry(a, true, -1, "2027-01-15T08:00:00Z") +
                                   R"(],"devices":[]})"),
            "invalid args `roster` for command `watch_scan`: missedScans -1 is below 0");
}

TEST_F(WallCommands, GroupSnapshotTakesTheScannedValues) {
  const std::string devices = "[" + dev("10.0.0.2", 1, 1, 2, 30, 1.8) + "," +
                              dev("10.0.0.9", 2, 1, 1) + "," + dev("10.0.0.1", 1, 2, 1) + "]";
  // "captured" lists the members taken from the scan. The feather, red zone, colour and brightness
  // values are filled in by the command, and leaving them off that list keeps a later apply from
  // treating them as read.
  EXPECT_EQ(call("group_snapshot", R"({"devices":)" + devices + R"(,"group":1})"),
            R"(ok:{"captured":["ip","row","col","blend_pct","gamma"],)"
            R"("devices":[{"ip":"10.0.0.2","row":1,"col":2,"blend_pct":30,)"
            R"("enable_feather":true,"show_red_zone":false,"color_r":1.0,"color_g":1.0,)"
            R"("color_b":1.0,"brightness":1.0,"gamma":1.8},{"ip":"10.0.0.1","row":2,"col":1,)"
            R"("blend_pct":20,"enable_feather":true,"show_red_zone":false,"color_r":1.0,)"
            R"("color_g":1.0,"color_b":1.0,"brightness":1.0,"gamma":2.2}],"groupId":1,)"
            R"("matrixCols":2,"matrixRows":2})");
  EXPECT_EQ(call("group_snapshot", R"({"devices":)" + devices + R"(,"group":3})"),
            "no device of group 3 answered the scan");
  // A matrix the operator gives is the snapshot's; either member alone replaces its own.
  const auto matrix = [&](const std::string& extra) {
    // The matrix members end the answer, so comparing from "matrixCols" onwards covers both
    // without repeating the devices. When they are absent the whole answer is returned, which puts
    // the error text into the failure message.
    const auto answered =
        call("group_snapshot", R"({"devices":)" + devices + R"(,"group":1)" + extra + "}");
    const auto at = answered.find(R"("matrixCols")");
    return at == std::string::npos ? answered : answered.substr(at);
  };
  EXPECT_EQ(matrix(R"(,"matrixRows":3,"matrixCols":3)"), R"("matrixCols":3,"matrixRows":3})");
  // Only the rows are given, so the columns keep the 2 found in the scan.
  EXPECT_EQ(matrix(R"(,"matrixRows":4)"), R"("matrixCols":2,"matrixRows":4})");
}

// The window's operator reads the wall's problems, and a group that is not listed, in Chinese;
// every other face keeps the English sentences above.
TEST_F(WallCommands, TheWindowReadsTheWallsProblemsInChinese) {
  // Same steps as answer, but submitted as the window, the face whose texts are translated. There
  // is no "ok:" prefix here, and the arguments must be valid JSON because the parse result is used
  // directly.
  const auto window = [&](std::string_view command, const std::string& args) {
    auto parsed = arguments_from_text(args);
    std::promise<CommandOutcome> promise;
    table_.engine().submit(Face::window, command, *parsed,
                           [&](CommandOutcome o) { promise.set_value(std::move(o)); });
    auto outcome = promise.get_future().get();
    return outcome ? json::write_compact(*outcome) : outcome.error();
  };
  struct Case {
    const char* name;
    std::string devices;
    int group;
    std::string problems;
  };
  // The Chinese list differs from the English one in how it counts: a 4 x 4 wall with 2 devices
  // has 14 holes, and after naming 8 of them the text gives the total of 14, not the 6 left over.
  // The blend message points to the window's input field, as a command-line option would mean
  // nothing there.
  const Case cases[] = {
      {"a hole",
       dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.2", 1, 1, 2) + "," + dev("10.0.0.3", 1, 2, 1),
       1, R"(["(2,2) 无设备"])"},
      {"two claimants", dev("10.0.0.7", 3, 1, 1) + "," + dev("10.0.0.5", 3, 1, 1), 3,
       R"(["(1,1) 有 2 台设备：10.0.0.7、10.0.0.5"])"},
      {"blend disagreement without a command-line option",
       dev("10.0.0.2", 1, 1, 2, 30) + "," + dev("10.0.0.1", 1, 1, 1, 20), 1,
       R"(["设备的融合带宽不一致（10.0.0.1 20%、10.0.0.2 30%），请在“融合带宽”中填写一个值"])"},
      {"empty group", dev("10.0.0.1", 1, 1, 1), 4, R"(["没有设备应答扫描"])"},
      {"a position below 1", dev("10.0.0.1", 1, 0, 1), 1,
       R"(["10.0.0.1 报告的位置 (0,1) 无效：行和列从 1 开始"])"},
      {"many holes are counted", dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.2", 1, 4, 4), 1,
       R"(["(1,2)、(1,3)、(1,4)、(2,1)、(2,2)、(2,3)、(2,4)、(3,1) 等 14 处 无设备"])"},
  };
  for (const auto& c : cases) {
    const auto answered = window("wall_plan", R"({"devices":[)" + c.devices + R"(],"group":)" +
                                                  std::to_string(c.group) + "}");
    // "problems" is the last member, so matching the end of the answer with its brace pins the
    // complete list: an extra or untranslated problem fails too.
    EXPECT_TRUE(answered.ends_with(R"("problems":)" + c.problems + "}"))
        << c.name << ": " << answered;
  }
  // Here the translated text is the failure itself, not an entry in a list of problems.
  EXPECT_EQ(
      window("group_snapshot", R"({"devices":[)" + dev("10.0.0.1", 1, 1, 1) + R"(],"group":3})"),
      "列出的设备中没有组 3 的设备");
}

// What a list shows as sent: the scanned settings this console set after the latest scan that
// saw each device, by the scan's member; nothing for a device the record does not hold, and
// nothing once a later scan has seen the device.
TEST(UnconfirmedSettingsCommand, NamesWhatWasSetAfterTheLatestScan) {
  test_support::ScratchDir dir;
  NullHost host(dir.path());
  CommandTable table(host);
  register_all_commands(table);
  // The store opens the same directory the host gives the command, so what is written here is what
  // unconfirmed_settings reads.
  const walls::Store store(dir.path());
  walls::Seen one;
  one.ip = "10.0.0.1";
  // The time lies between the two scans of this test, 20:01 and 20:03. That makes the settings
  // unconfirmed after the first scan and settled by the second.
  const walls::Origin sent{walls::Source::sent, "2027-01-03T20:02:00Z", "window"};
  // The scan is noted first, so the device is in the record when its settings are added. 2.5 and
  // 0.5 are exact as floats and print without rounding digits.
  ASSERT_TRUE(store.update([&](walls::Record& record) {
    walls::note_scan(record, {one}, "2027-01-03T20:01:00Z");
    walls::note_setting(record, "10.0.0.1", protocol::field_index("blend_percentage"), 18, sent);
    walls::note_setting(record, "10.0.0.1", protocol::field_index("gamma"), 2.5F, sent);
    walls::note_setting(record, "10.0.0.1", protocol::field_index("brightness"), 0.5F, sent);
  }));
  const std::string devices = "[" + dev("10.0.0.1", 1, 1, 1) + "," + dev("10.0.0.9", 1, 1, 2) + "]";
  // The blend shown is 18 from the record, not the 20 in the device passed in. Brightness was
  // recorded as well but does not appear, because a scan has no member for it. The unknown device
  // still gets its row, with nothing in "sent".
  EXPECT_EQ(answer(table, "unconfirmed_settings", R"({"devices":)" + devices + "}"),
            R"(ok:[{"ip":"10.0.0.1","sent":{"blendPct":18,"gamma":2.5}},)"
            R"({"ip":"10.0.0.9","sent":{}}])");
  // This scan carries no setting values, just the ip: seeing the device at a later time is enough
  // to clear the list.
  ASSERT_TRUE(store.update(
      [&](walls::Record& record) { walls::note_scan(record, {one}, "2027-01-03T20:03:00Z"); }));
  EXPECT_EQ(answer(table, "unconfirmed_settings", R"({"devices":)" + devices + "}"),
            R"(ok:[{"ip":"10.0.0.1","sent":{}},{"ip":"10.0.0.9","sent":{}}])");
}

TEST(SnapshotFolderCommand, EveryJsonFileByNameWithTheUnreadableOnesExplained) {
  test_support::ScratchDir dir;
  NullHost host(dir.path());
  CommandTable table(host);
  register_all_commands(table);
  const std::string folder = (dir.path() / "snapshots").string();
  // No snapshot has been written yet, and the answer is still a success that names the folder.
  EXPECT_EQ(answer(table, "snapshot_folder", "{}"),
            R"(ok:{"folder":)" + json::quote(folder) + R"(,"snapshots":[]})");
  // b is written before a, so the expected order shows sorting by name and not by time of writing.
  dir.write("snapshots/b.json",
            R"({"version":"1.0","timestamp":"2024-05-01T08:30:15+00:00","group_id":3,)"
            R"("matrix_rows":1,"matrix_cols":2,"devices":[]})");
  // list_snapshots leaves out a file it cannot parse, whereas this command keeps it as an entry
  // with an "error" member.
  dir.write("snapshots/a.json", "{");
  dir.write("snapshots/c.txt", "{}");
  const std::string listed = answer(table, "snapshot_folder", "{}");
  // The match stops at the opening quote of the error, so the parser's wording can vary. The next
  // check fixes the other end: b.json closes the list, which also shows that c.txt was left out.
  EXPECT_TRUE(listed.starts_with(R"(ok:{"folder":)" + json::quote(folder) +
                                 R"(,"snapshots":[{"filename":"a.json","error":")"))
      << listed;
  EXPECT_TRUE(listed.ends_with(R"({"filename":"b.json","timestamp":"2024-05-01T08:30:15+00:00",)"
                               R"("groupId":3,"matrixRows":1,"matrixCols":2,"devices":0}]})"))
      << listed;

  NullHost lost(fail("no home"));
  CommandTable without(lost);
  register_all_commands(without);
  EXPECT_EQ(answer(without, "snapshot_folder", "{}"), "获取数据目录失败：no home");
}

// The parallel count is optional; out of its range it is refused before anything starts.
TEST_F(WallCommands, DistributeRefusesAParallelCountOutOfRange) {
  // One value below the range and one above it. The input file does not exist, so an answer that
  // blames `parallel` shows the count was checked before the file was looked at.
  for (const char* parallel : {"0", "65"}) {
    const std::string answered =
        call("distribute_video",
             R"({"jobId":"j","inputPath":"/nonexistent.mp4","group":1,"prefix":"","outWidth":64,)"
             R"("outHeight":36,"blendPct":null,"parallel":)" +
                 std::string(parallel) + "}");
    EXPECT_TRUE(answered.starts_with("invalid args `parallel` for command `distribute_video`: "))
        << answered;
  }
  // A number in quotes is refused for its type, even though 4 itself would be in range.
  EXPECT_EQ(call("distribute_video",
                 R"({"jobId":"j","inputPath":"/x","group":1,"prefix":"","outWidth":64,)"
                 R"("outHeight":36,"blendPct":null,"parallel":"4"})"),
            "invalid args `parallel` for command `distribute_video`: invalid type: string \"4\", "
            "expected i32");
}

}  // namespace
}  // namespace velmora
