// SPDX-License-Identifier: MIT
// velmoractl's views of the workflows: the watch table and JSON lines, and the text helpers
// (display width, byte counts, progress bars, aligned tables), and the wall record's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distribute_view.hpp"
#include "report.hpp"
#include "support/command_runner.hpp"
#include "wall_view.hpp"
#include "watch_view.hpp"

namespace velmora::cli {
namespace {

// The fields a scan reports, as velmoractl reads them from the command table.
const std::vector<ShownField>& scan_fields() {
  // The static is filled on the first call, so the command runs once and the tests that use it
  // share the same vector.
  static const std::vector<ShownField> fields = [] {
    test_support::CommandRunner console;
    auto answer = console.run("device_fields", "{}");
    // ASSERT_TRUE would not compile here, as the lambda returns a value. A failed command is
    // recorded against the test that called first, and an empty list goes back.
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer ? shown_fields(*answer, FieldsOf::scan) : std::vector<ShownField>{};
  }();
  return fields;
}

// A device record as scan_devices writes it.
WatchedDevice device(std::string ip, std::int32_t group, std::int32_t row, std::int32_t col,
                     std::int32_t blend = 20) {
  // The master flag and gamma are fixed, so two devices made here differ only in what the test
  // passes in.
  return watched_device(json::Record{{"ip", std::move(ip)},
                                     {"group", group},
                                     {"row", row},
                                     {"col", col},
                                     {"isMaster", false},
                                     {"blendPct", blend},
                                     {"gamma", 2.2}});
}

TEST(WatchDiff, TableMarksAndJsonLines) {
  const auto a = device("10.0.0.1", 1, 1, 1);
  const auto b = device("10.0.0.2", 1, 1, 2);
  const auto gone = device("10.0.0.3", 1, 2, 1);
  // Same address and place as `b`, with only the blend different, so the diff below has a single
  // field to report.
  const auto b_before = device("10.0.0.2", 1, 1, 2, 10);
  // watch_scan's answer for a scan of b and a after one of a, b (blend 10) and gone, which has
  // now missed enough scans to be offline.
  const json::Value comparison =
      json::Record{{"new", json::Array{}},
                   {"changed", json::Array{json::Record{{"ip", "10.0.0.2"},
                                                        {"fields", json::Array{"blendPct"}},
                                                        {"before", b_before.record},
                                                        {"after", b.record}}}},
                   {"offline", json::Array{gone.record}}};
  // The scan gives the devices present and the comparison says what became of them. `a` is in
  // neither list of the comparison and yields no change; `b` comes first as changed, then `gone`
  // as vanished.
  const auto changes = watch_changes({b, a}, comparison);
  ASSERT_EQ(changes.size(), 2U);
  // Rows come by place on the wall, whatever order the scan answered in; the offline device
  // keeps its place.
  const auto lines = watch_table(scan_fields(), {gone, b, a}, {"10.0.0.3"}, changes);
  // One header and three devices; the lines are indexed below, so a wrong count must stop the
  // test.
  ASSERT_EQ(lines.size(), 4U);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // first three characters of a line are kept for the mark: blank, "*" for changed or "-" for
  // offline.
  EXPECT_EQ(lines[0].rfind("   ADDRESS   GROUP  POSITION  MASTER  BLEND  GAMMA", 0), 0U)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("   10.0.0.1", 0), 0U) << lines[1];
  EXPECT_EQ(lines[2].rfind("*  10.0.0.2", 0), 0U) << lines[2];
  EXPECT_NE(lines[2].find("blend 10% -> 20%"), std::string::npos);
  EXPECT_EQ(lines[3].rfind("-  10.0.0.3", 0), 0U) << lines[3];
  // The row says "vanished" in the pass where the change arrives and "offline" in later passes,
  // where the address is still in the offline list but there is no change for it.
  EXPECT_NE(lines[3].find("vanished"), std::string::npos);
  // The columns line up: every row puts the position under the header's POSITION.
  const auto column = lines[0].find("POSITION");
  // find() counts bytes, which equals screen columns here because the text before the position is
  // plain ASCII.
  EXPECT_EQ(lines[3].find("(2,1)"), column);
  // The next pass with nothing new: still listed, still offline; a device that missed one scan
  // is not offline yet and shows what it last reported.
  const auto later = watch_table(scan_fields(), {gone, b, a}, {"10.0.0.3"}, {});
  ASSERT_EQ(later.size(), 4U);
  EXPECT_EQ(later[1].rfind("   10.0.0.1", 0), 0U) << later[1];
  EXPECT_EQ(later[2].rfind("   10.0.0.2", 0), 0U) << later[2];
  EXPECT_EQ(later[3].rfind("-  10.0.0.3", 0), 0U) << later[3];
  EXPECT_NE(later[3].find("offline"), std::string::npos) << later[3];

  // A changed device carries its whole record twice, the new one under "device" and the old one
  // under "before", both in the member order in which device() wrote them.
  EXPECT_EQ(change_line(3, changes[0]),
            R"({"pass":3,"change":"changed","device":{"ip":"10.0.0.2","group":1,"row":1,"col":2,)"
            R"("isMaster":false,"blendPct":20,"gamma":2.2},"before":{"ip":"10.0.0.2","group":1,)"
            R"("row":1,"col":2,"isMaster":false,"blendPct":10,"gamma":2.2}})");
  // Only the start is compared, enough to pin the pass number, the word "vanished" and the device
  // it is about.
  EXPECT_EQ(
      change_line(1, changes[1]).find(R"({"pass":1,"change":"vanished","device":{"ip":"10.0.0.3")"),
      0U);
}

// Appearances and changes come in the order of the new scan, then the vanished devices.
TEST(WatchDiff, ChangesInScanOrderWithTheirDetails) {
  const auto a = device("10.0.0.1", 1, 1, 1);
  const auto moved = device("10.0.0.2", 2, 2, 3);
  const auto c = device("10.0.0.3", 1, 1, 2);
  // The new devices are listed as c, a while the scan below answers a, moved, c, so taking the
  // comparison's own order would fail the checks.
  const json::Value comparison = json::Record{
      {"new", json::Array{c.record, a.record}},
      {"changed", json::Array{json::Record{{"ip", "10.0.0.2"},
                                           {"fields", json::Array{"group", "row", "col"}},
                                           {"before", device("10.0.0.2", 1, 1, 1).record},
                                           {"after", moved.record}}}},
      {"offline", json::Array{}}};
  const auto changes = watch_changes({a, moved, c}, comparison);
  ASSERT_EQ(changes.size(), 3U);
  EXPECT_EQ(changes[0].device.ip, "10.0.0.1");
  EXPECT_EQ(changes[1].kind, ChangeKind::changed);
  // The comparison names row and col as two fields, yet they are told once as a position, (1,1) ->
  // (2,3). The group keeps its own entry in front.
  EXPECT_EQ(change_details(scan_fields(), changes[1]), "group 1 -> 2, position (1,1) -> (2,3)");
  EXPECT_EQ(changes[2].device.ip, "10.0.0.3");
}

// A flag and a real in a change read as the watch writes them; a member the table does not
// declare is left out.
TEST(WatchDiff, DetailsOfAFlagAndAReal) {
  auto before = device("10.0.0.1", 1, 1, 1);
  // Against `before` only the master flag and gamma differ, and they cover the two kinds of value
  // that are not whole numbers.
  auto after = watched_device(json::Record{{"ip", "10.0.0.1"},
                                           {"group", 1},
                                           {"row", 1},
                                           {"col", 1},
                                           {"isMaster", true},
                                           {"blendPct", 20},
                                           {"gamma", 1.8}});
  // The change is built by hand instead of through watch_changes, so that it can name "colour",
  // which the field table does not know.
  const WatchChange change{ChangeKind::changed, after, {before}, {"isMaster", "gamma", "colour"}};
  EXPECT_EQ(change_details(scan_fields(), change), "master no -> yes, gamma 2.2 -> 1.8");
}

// velmoractl's snapshot table: one column per member the entry keeps, row and column as one.
TEST(FieldView, SnapshotColumnsFollowTheDeclaredFields) {
  test_support::CommandRunner console;
  auto answer = console.run("device_fields", "{}");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The same command answer serves scans and snapshots; FieldsOf chooses which of its fields
  // become columns.
  const auto fields = shown_fields(*answer, FieldsOf::snapshot);
  // The entry below has eleven members but there are nine columns: row and col share "position",
  // and the address is not among the fields.
  EXPECT_EQ(field_names(fields),
            (std::vector<std::string>{"position", "blend", "feather", "red zone", "red", "green",
                                      "blue", "brightness", "gamma"}));
  // Snapshot entries spell their keys differently from scan records, blend_pct here against
  // blendPct there, so the cells must be looked up by the key that belongs to the chosen view.
  const json::Value entry = json::Record{{"ip", "10.0.0.1"},
                                         {"row", 1},
                                         {"col", 2},
                                         {"blend_pct", 15},
                                         {"enable_feather", true},
                                         {"show_red_zone", false},
                                         {"color_r", 1.0},
                                         {"color_g", 0.5},
                                         {"color_b", 1.25},
                                         {"brightness", 1.0},
                                         {"gamma", 2.2}};
  // The style supplies the words for true and false and the way reals are written. Narrowing to
  // float first gives the short form, so 2.2 reads "2.2", and whole values keep their ".0". The
  // "%" on the blend comes from the field, not from the style.
  const ValueStyle style{"on", "off",
                         [](double v) { return json::format_f32(static_cast<float>(v)); }};
  EXPECT_EQ(
      field_cells(entry, fields, style),
      (std::vector<std::string>{"(1,2)", "15%", "on", "off", "1.0", "0.5", "1.25", "1.0", "2.2"}));
  EXPECT_EQ(heading("red zone"), "RED ZONE");
}

TEST(Report, WidthsBytesAndTables) {
  EXPECT_EQ(display_width("abc"), 3U);
  // The Chinese character takes two columns on a terminal and the digit one, so the width is 3
  // although the string is four bytes long.
  EXPECT_EQ(display_width("组1"), 3U);
  EXPECT_EQ(bytes_text(812), "812 B");
  // Three significant digits are shown, so the decimals shrink as the number grows: "1.50 KiB" but
  // "50.0 MiB".
  EXPECT_EQ(bytes_text(1536), "1.50 KiB");
  EXPECT_EQ(bytes_text(50ULL * 1024 * 1024), "50.0 MiB");
  // A quarter of 8 cells is 2 filled cells.
  EXPECT_EQ(bar_text(1, 4, 8), "[##......]  25%");
  // With a total of zero the bar stays empty at 0% instead of dividing by zero.
  EXPECT_EQ(bar_text(0, 0, 4), "[....]   0%");
  // The longest name is 18 columns wide on screen but 19 bytes long. Padding by display width plus
  // a gap of two puts the second column at 20 in all three lines; padding by bytes would shift it.
  const auto table = text_table({"TILE", "BYTES"}, {{"a_(1,1)_组1_01.mp4", "5"}, {"b", "12"}});
  ASSERT_EQ(table.size(), 3U);
  EXPECT_EQ(table[0], "TILE                BYTES");
  EXPECT_EQ(table[1], "a_(1,1)_组1_01.mp4  5");
  EXPECT_EQ(table[2], "b                   12");
  // Right-aligned columns pad on the left, the last one too; nothing trails a line.
  const auto scan = text_table({"IP", "ROW", "MASTER", "GAMMA"},
                               {{"10.0.0.2", "1", "yes", "2.2"}, {"10.0.0.13", "12", "no", "1"}},
                               {false, true, false, true});
  // ROW and GAMMA are the right-aligned columns, so "1" and "12" end under the W of ROW, and GAMMA
  // values end with their header.
  EXPECT_EQ(scan, (std::vector<std::string>{"IP         ROW  MASTER  GAMMA",
                                            "10.0.0.2     1  yes       2.2",
                                            "10.0.0.13   12  no          1"}));
}

// With false as first argument the header is dropped and cells are joined by tabs. A tab inside a
// cell becomes a space, as in "a b.mp4"; otherwise that record would split into four fields
// instead of three.
TEST(Report, APipeGetsRecordsOnlyTabSeparated) {
  const std::vector<std::vector<std::string>> rows{{"clip one.mp4", "3", "0.00 MiB"},
                                                   {"a\tb.mp4", "10", "0.00 MiB"}};
  EXPECT_EQ(listing_lines(false, {"NAME", "SIZE", "MIB"}, rows),
            (std::vector<std::string>{"clip one.mp4\t3\t0.00 MiB", "a b.mp4\t10\t0.00 MiB"}));
  // With true the same rows become the padded table with its header.
  EXPECT_EQ(listing_lines(true, {"NAME", "SIZE", "MIB"}, rows).front(), "NAME          SIZE  MIB");
  // An empty listing gives a pipe no lines at all, so a count of lines equals the count of
  // records.
  EXPECT_TRUE(listing_lines(false, {"NAME"}, {}).empty());
  // Zero takes the plural; only 1 is singular.
  for (const auto& [count, text] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "0 devices"}, {1, "1 device"}, {2, "2 devices"}})
    EXPECT_EQ(count_text(count, "device"), text);
}

// The fraction is cut off, not rounded. "Z" and "+00:00" both read as UTC, while another offset is
// kept and the clock time is not converted. Text that is not a timestamp comes back unchanged.
TEST(Report, SnapshotTimesToTheSecond) {
  for (const auto& [stamp, shown] : std::vector<std::pair<std::string, std::string>>{
           {"2027-01-03T11:02:24.250113457+00:00", "2027-01-03 11:02:24 UTC"},
           {"2026-12-16T15:02:24+00:00", "2026-12-16 15:02:24 UTC"},
           {"2026-12-16T15:02:24.5Z", "2026-12-16 15:02:24 UTC"},
           {"2026-12-16T15:02:24.5+08:00", "2026-12-16 15:02:24 +08:00"},
           {"t", "t"},
           {"", ""}})
    EXPECT_EQ(timestamp_text(stamp), shown) << stamp;
}

TEST(DistributeBoard, TheTotalCountsEveryTileOfThePlan) {
  // Builds a tile with just the stage and the two byte counts; the other members of TileView keep
  // their defaults.
  auto tile = [](std::string_view stage, std::uint64_t bytes, std::uint64_t sent) {
    TileView t;
    t.stage = std::string(stage);
    t.bytes = bytes;
    t.sent = sent;
    return t;
  };
  namespace stage = events::stage;
  struct Case {
    std::vector<TileView> tiles;
    std::string want;
  };
  // The percentage is the mean of the tiles' own shares, not a ratio of bytes. In the second case
  // 1024/1024 and 1024/2048 give (1 + 0.5) / 2 = 75%, or 15 of 20 cells, where bytes alone would
  // give 67%. A planned tile has no size yet and counts as 0, and the line then adds "cut so far".
  // A failed tile is counted apart from the finished ones.
  const std::vector<Case> cases{
      // One tile of four stored, three not cut yet: a quarter, never 100%.
      {{tile(stage::kDone, 442368, 442368), tile(stage::kPlanned, 0, 0),
        tile(stage::kPlanned, 0, 0), tile(stage::kPlanned, 0, 0)},
       "total     [#####...............]  25%  432 KiB of 432 KiB cut so far, 1/4 devices done"},
      {{tile(stage::kDone, 1024, 1024), tile(stage::kUploading, 2048, 1024)},
       "total     [###############.....]  75%  2.00 KiB of 3.00 KiB, 1/2 devices done"},
      {{tile(stage::kFailed, 1024, 0)},
       "total     [....................]   0%  0 B of 1.00 KiB, 0/1 device done, 1 failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(board_total_line(c.tiles), c.want);
}

// A command's answer as the table hands it to velmoractl.
json::Value answer(std::string_view text) {
  // Bad JSON in a test is reported with its text, and a default value goes back so that the caller
  // can still finish.
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? json::to_value(*parsed) : json::Value();
}

// The wording follows `source`: only "scan" is told as read, and the others are told as sent, with
// configuration or snapshot named in brackets. The face that issued the command is named for sent
// values only.
TEST(WallView, OriginsNeverPassASentValueOffAsRead) {
  struct Case {
    const char* setting;
    const char* origin;
  };
  // Times are cut to the minute, 20:01:05 to 20:01. A stamp from the day passed in shows the time
  // alone, an earlier day adds its date, and a stamp that cannot be read, such as "yesterday", is
  // printed as it stands.
  const Case cases[] = {
      {R"({"value":1.8,"source":"scan","at":"2027-01-03T20:01:05Z","face":"window"})",
       "read by the scan 20:01"},
      {R"({"value":1.8,"source":"sent","at":"2027-01-03T20:01:05Z","face":"window"})",
       "sent 20:01 from the window"},
      {R"({"value":1,"source":"config","at":"2027-01-03T07:30:00Z","face":"cli"})",
       "sent 07:30 from the command line (configuration)"},
      {R"({"value":1,"source":"snapshot","at":"2027-01-02T23:59:59Z","face":"osc"})",
       "sent 2027-01-02 23:59 from OSC (snapshot)"},
      {R"({"value":1,"source":"sent","at":"yesterday","face":"http"})", "sent yesterday from HTTP"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_text(answer(c.setting), "2027-01-03"), c.origin) << c.setting;
}

// Issues are joined with "; " in the order listed, and each takes its details from another member
// of the cell, such as `missedCue` or `drift`. An empty list reads "ready".
TEST(WallView, EachIssueOfACellInWords) {
  struct Case {
    const char* cell;
    const char* text;
  };
  // Drift is told as intended -> observed, so "gamma 2.2 -> 1.8" means the device reports 1.8. The
  // issue missing_tile has two wordings: `present` false means the file is absent, while `present`
  // true with `sizeMatches` false means it is there with another size.
  const Case cases[] = {
      {R"({"issues":[]})", "ready"},
      {R"({"issues":["empty"]})", "no device"},
      {R"({"issues":["offline","missed_cue"],
           "missedCue":{"cmd":"STOP","prefix":"GLOBAL","at":"2027-01-03T20:05:00Z","face":"osc"}})",
       "offline; missed STOP at 20:05"},
      {R"({"issues":["replaced","drift"],"replaces":"10.77.0.12",
           "drift":[{"field":"gamma","intended":2.2,"observed":1.8},
                    {"field":"blend_pct","intended":20,"observed":15}]})",
       "replaces 10.77.0.12; drift: gamma 2.2 -> 1.8, blend_pct 20 -> 15"},
      {R"({"issues":["missing_tile"],
           "content":{"expected":"show_(1,2)_组1_02.mp4","present":false,"sizeMatches":null}})",
       "tile show_(1,2)_组1_02.mp4 missing"},
      {R"({"issues":["missing_tile"],"content":{"expected":"a.mp4","present":true,"sizeMatches":false}})",
       "tile a.mp4 has another size"},
      {R"({"issues":["unknown"],"unknown":["brightness","color_r"]})",
       "never read: brightness, color_r"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell_issues_text(answer(c.cell), "2027-01-03"), c.text) << c.cell;
}

TEST(WallView, StatusRestoreAndRecordLines) {
  // The second cell has a null address, which the table must show as "-" instead of leaving the
  // column empty.
  const auto status = answer(R"({"group":1,"ready":false,"problems":["(1,2) 离线"],
      "cells":[{"row":1,"col":1,"ip":"10.77.0.11","online":true,"issues":[]},
               {"row":1,"col":2,"ip":null,"online":false,"issues":["offline"]}]})");
  // The headline comes from `ready`, the table is indented under it, and the entries of `problems`
  // follow as they were given, each behind a dash.
  EXPECT_EQ(
      wall_status_lines(status, "2027-01-03"),
      (std::vector<std::string>{"group 1: not ready", "  POSITION  DEVICE      ONLINE  STATUS",
                                "  (1,1)     10.77.0.11  yes     ready",
                                "  (1,2)     -           no      offline", "  - (1,2) 离线"}));

  // The messages are JSON objects that have to be written out as text, while `cue` is a string
  // that already holds JSON and is printed without being quoted again.
  const auto restored = answer(R"({"group":1,"dryRun":true,"summary":"将向 1 台设备发送",
      "devices":[{"ip":"10.77.0.11","row":1,"col":1,"adopted":true,
                  "messages":[{"cmd":"SET_GAMMA","gamma":2.2}],
                  "uploads":[{"name":"a.mp4","bytes":2048}],"cue":null,"result":"would_send"},
                 {"ip":"10.77.0.12","row":1,"col":2,"adopted":false,"messages":[],"uploads":[],
                  "cue":"{\"cmd\":\"STOP\",\"prefix\":\"GLOBAL\"}","result":"failed",
                  "error":"连接超时"}]})");
  // Each device gets a headline with its result, then indented lines for messages, uploads and
  // cue. A null cue or an empty list adds no line, a failed device puts its error in the headline
  // and still lists its cue, and the answer's `summary` does not appear here.
  EXPECT_EQ(
      restore_lines(restored),
      (std::vector<std::string>{"10.77.0.11 (1,1): would send (takes the position's record)",
                                R"(  {"cmd":"SET_GAMMA","gamma":2.2})", "  upload a.mp4 (2.00 KiB)",
                                "10.77.0.12 (1,2): FAILED: 连接超时",
                                R"(  cue {"cmd":"STOP","prefix":"GLOBAL"})"}));

  // The two settings differ in source, so the ORIGIN column must show both wordings; self_row has
  // a face too, but a value read by a scan does not name it.
  const auto record = answer(R"({"ip":"10.77.0.11","group":1,"row":1,"col":2,
      "settings":{"gamma":{"value":1.8,"source":"sent","at":"2027-01-03T20:01:05Z","face":"window"},
                  "self_row":{"value":1,"source":"scan","at":"2027-01-03T19:00:00Z","face":"cli"}},
      "content":{"stored":[{"name":"t.mp4","bytes":10,"at":"2027-01-03T18:00:00Z","face":"cli",
                            "source":"show.mp4","row":1,"col":2}],
                 "listed":{"files":[{"name":"t.mp4","size":10}],"at":"2027-01-03T18:01:00Z"}},
      "lastScan":null})");
  // The settings table comes first, then one line per stored file with the tile and the show it
  // was cut from, then the listing with names only. A null `lastScan` is stated in words, so the
  // absence of a scan is visible.
  EXPECT_EQ(
      record_lines(record, "2027-01-03"),
      (std::vector<std::string>{
          "10.77.0.11: group 1, position (1,2)", "SETTING   VALUE  ORIGIN",
          "gamma     1.8    sent 20:01 from the window", "self_row  1      read by the scan 19:00",
          "stored t.mp4 (10 B) 18:00 from the command line, tile (1,2) of show.mp4",
          "listed 18:01: t.mp4", "never seen by a scan"}));
}

}  // namespace
}  // namespace velmora::cli
