// SPDX-License-Identifier: MIT
// The wall status and the restore plan as functions of the record: each cell's issues in their
// order of weight, its text, and exactly what a restore would send.

#include "workflows/wall_state.hpp"

#include "workflows/snapshots.hpp"

#include <gtest/gtest.h>

namespace velmora::workflows {
namespace {

using walls::Origin;
using walls::Record;
using walls::Seen;
using walls::Source;

// Resolved at compile time from the field's name, so the tests follow the record's field table and
// don't depend on gamma's position in it.
constexpr std::size_t kGamma = protocol::field_index("gamma");

// One device as a scan reports it. Only the address, place and gamma are set; the rest keep the
// defaults of Seen. The default gamma of 2.2 agrees with full_settings(), so a plain sighting
// after two_devices() shows no drift, and a case must pass another gamma or record another one to
// get it.
Seen seen(std::string ip, std::int32_t row, std::int32_t col, double gamma = 2.2) {
  Seen s;
  s.ip = std::move(ip);
  s.row = row;
  s.col = col;
  s.gamma = gamma;
  return s;
}

// The time is a real UTC stamp while most scans here use "t0" to "t3". As text it sorts before
// them, because '2' comes before 't', so wherever times are compared as text those scans count as
// later than anything sent with this origin.
const Origin kSent{Source::sent, "2027-01-03T20:01:05Z", "window"};

// The whole configuration of one device on a 1 x 2 wall; only its own place varies. Gamma and
// blend match what seen() reports. Gamma and brightness are single precision, which is why a
// SET_CONFIG built from them reads 2.200000047683716 and 0.8999999761581421 and not 2.2 and 0.9.
walls::Settings full_settings(std::int32_t row, std::int32_t col) {
  walls::Settings s;
  s.matrix_rows = 1;
  s.matrix_cols = 2;
  s.self_row = row;
  s.self_col = col;
  s.group_id = 1;
  s.blend_percentage = 20;
  s.gamma = 2.2F;
  s.brightness = 0.9F;
  return s;
}

// The indices 0 to record_field_count - 1, handed to note_settings() so that the whole
// configuration counts as sent. With a shorter list some fields would stay unknown, and the
// restore could not build one SET_CONFIG from the record.
std::vector<std::size_t> every_field() {
  std::vector<std::size_t> every;
  for (std::size_t i = 0; i < protocol::record_field_count; ++i) every.push_back(i);
  return every;
}

// A 1 x 2 wall whose both devices took a whole configuration and a tile.
Record two_devices() {
  Record record;
  walls::note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t0");
  for (int k = 1; k <= 2; ++k) {
    const std::string ip = "10.0.0." + std::to_string(k);
    walls::note_settings(record, ip, full_settings(1, k), every_field(),
                         {Source::config, "t1", "cli"});
    // The size of 100 is what a later file listing is compared with, and the path is the local
    // file a restore would upload from. The cases below break one or the other: a listing with 99
    // bytes, or a path changed to "/gone".
    walls::note_stored(record, ip,
                       {"v_(1," + std::to_string(k) + ").mp4", 100, "t1", "cli",
                        "/tiles/" + std::to_string(k) + ".mp4", "v.mp4", 1, k});
  }
  return record;
}

// Copies the issues into plain strings without sorting them, so the comparison in the test checks
// their order as well as their presence.
std::vector<std::string> issues_of(const CellStatus& cell) {
  return {cell.issues.begin(), cell.issues.end()};
}

// One row: a change made to a fresh two_devices() record and the status expected from it. issues
// and texts run in parallel, one entry for each cell, and must have the same length because the
// loop indexes both with the same i.
struct Case {
  const char* name;
  std::function<void(Record&)> change;
  // Passed on as the third argument of wall_status(): whether stored tiles are part of the status.
  // When false, a listing that lacks the tile raises no issue.
  bool files;
  std::vector<std::vector<std::string>> issues;  // per cell, row order
  std::vector<std::string> texts;
  bool ready;
};

TEST(WallStatus, IssuesAndTextsOfEachCell) {
  const Case cases[] = {
      {"ready", [](Record&) {}, false, {{}, {}}, {"就绪", "就绪"}, true},
      {"drift",
       [](Record& r) {
         // The setting comes first and the scan after it, so the scan's 2.2 contradicts a value
         // already sent. The text puts the recorded value before the one read: 1.8→2.2.
         walls::note_setting(r, "10.0.0.1", kGamma, 1.8F, kSent);
         walls::note_scan(r, {seen("10.0.0.1", 1, 1, 2.2), seen("10.0.0.2", 1, 2)}, "t2");
       },
       false,
       {{"drift"}, {}},
       {"偏差：伽马 1.8→2.2", "就绪"},
       false},
      {"offline after two missed scans",
       [](Record& r) {
         walls::note_scan(r, {seen("10.0.0.1", 1, 1)}, "t2");
         walls::note_scan(r, {seen("10.0.0.1", 1, 1)}, "t3");
       },
       false,
       {{}, {"offline"}},
       {"就绪", "离线"},
       false},
      {"one missed scan is still online",
       [](Record& r) { walls::note_scan(r, {seen("10.0.0.1", 1, 1)}, "t2"); },
       false,
       {{}, {}},
       {"就绪", "就绪"},
       true},
      {"replaced",
       [](Record& r) {
         walls::note_scan(r, {seen("10.0.0.1", 1, 1), seen("10.0.0.9", 1, 2)}, "t2");
         walls::note_scan(r, {seen("10.0.0.1", 1, 1), seen("10.0.0.9", 1, 2)}, "t3");
       },
       false,
       {{}, {"replaced", "unknown"}},
       {"就绪", "已更换：原 10.0.0.2"},
       false},
      {"conflict",
       [](Record& r) {
         // Unlike the replaced case, the old device still answers in the same scan, so two devices
         // claim (1,2) at once and the text counts them.
         walls::note_scan(
             r, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2), seen("10.0.0.9", 1, 2)}, "t2");
       },
       false,
       {{}, {"conflict"}},
       {"就绪", "冲突：2 台设备"},
       false},
      {"a hole in the matrix",
       [](Record& r) {
         // A device at (2,2) stretches the grid to 2 x 2, although the recorded settings say one
         // row. Cells come row by row: (1,1), (1,2), the empty (2,1), then (2,2), whose device was
         // only scanned. Its text names two unknown settings and cuts the rest short.
         walls::note_scan(
             r, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2), seen("10.0.0.3", 2, 2)}, "t2");
       },
       false,
       {{}, {}, {"empty"}, {"unknown"}},
       {"就绪", "就绪", "空位", "未读取：矩阵行数、矩阵列数…"},
       false},
      {"tile missing and one of the wrong size",
       [](Record& r) {
         // The first device holds some other file; the second holds the right name with 99 bytes
         // where 100 were recorded. Both give the same issue, and only the text tells a missing
         // tile from one of the wrong size.
         walls::note_listing(r, "10.0.0.1", {{{"other.mp4", 5}}, "t2"});
         walls::note_listing(r, "10.0.0.2", {{{"v_(1,2).mp4", 99}}, "t2"});
       },
       true,
       {{"missing_tile"}, {"missing_tile"}},
       {"缺少切片", "切片大小不符"},
       false},
      {"file lists not asked: presence unknown",
       [](Record& r) {
         // The empty listing is in the record, yet with files false it must not turn into a
         // missing tile.
         walls::note_listing(r, "10.0.0.1", {{}, "t2"});
       },
       false,
       {{}, {}},
       {"就绪", "就绪"},
       true},
      {"missed cue",
       [](Record& r) {
         walls::note_scan(r, {seen("10.0.0.1", 1, 1)}, "t2");
         walls::note_cue(r, "STOP", "show", kSent);
         walls::note_scan(r, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t3");
       },
       false,
       {{}, {"missed_cue"}},
       {"就绪", "错过指令 STOP"},
       false},
  };
  for (const Case& c : cases) {
    // Each case starts from its own record, so one change can't leak into the next.
    Record record = two_devices();
    c.change(record);
    const WallStatus status = wall_status(record, 1, c.files);
    // Fatal, because the loop below indexes status.cells up to the expected count.
    ASSERT_EQ(status.cells.size(), c.issues.size()) << c.name;
    for (std::size_t i = 0; i < c.issues.size(); ++i) {
      EXPECT_EQ(issues_of(status.cells[i]), c.issues[i]) << c.name << " cell " << i;
      EXPECT_EQ(status.cells[i].text, c.texts[i]) << c.name << " cell " << i;
    }
    EXPECT_EQ(status.ready, c.ready) << c.name;
    // The number of problems is taken from the status itself, so this checks that the summary
    // agrees with the list, not how many problems a case has.
    EXPECT_EQ(status.summary,
              c.ready ? "组 1 就绪" : "组 1：" + std::to_string(status.problems.size()) + " 项问题")
        << c.name;
  }
}

// A device that was only scanned has five known fields: its row, column, group, blend and gamma.
// The others are listed as unknown, in the order of the field table, but the wall still counts as
// ready. Asking for group 2, which has no device, gives exactly one problem.
TEST(WallStatus, UnknownSettingsAreReportedNotCounted) {
  Record record;
  walls::note_scan(record, {seen("10.0.0.1", 1, 1)}, "t0");
  const WallStatus status = wall_status(record, 1, false);
  ASSERT_EQ(status.cells.size(), 1U);
  EXPECT_EQ(status.cells[0].unknown.size(), protocol::record_field_count - 5);
  EXPECT_TRUE(status.ready);
  const json::Value shown = to_json(status);
  EXPECT_NE(json::write_compact(shown).find(R"("unknown":["matrix_rows","matrix_cols",)"),
            std::string::npos);
  EXPECT_TRUE(wall_status(record, 2, false).problems.size() == 1);
}

std::vector<std::string> plan_lines(const std::vector<RestoreStep>& steps) {
  std::vector<std::string> lines;
  for (const RestoreStep& s : steps) {
    std::string line = s.ip + (s.adopted_from ? " adopts " + *s.adopted_from : "") + ":";
    for (const auto& m : s.messages) line += " " + m;
    for (const auto& u : s.uploads) line += " upload " + u.name;
    if (s.cue) line += " cue " + *s.cue;
    lines.push_back(line);
  }
  return lines;
}

TEST(RestorePlan, SendsExactlyWhatTheRecordKnows) {
  // Answers for the disk: every path exists except "/gone", and the size is ignored.
  const auto on_disk = [](const std::string& path, std::uint64_t) { return path != "/gone"; };
  // The configuration push's own text: members by name, the record's single precision as the
  // link writes it.
  const std::string config =
      R"({"blend_pct":20,"brightness":0.8999999761581421,"cmd":"SET_CONFIG","color_b":0.0,)"
      R"("color_g":0.0,"color_r":0.0,"enable_feather":false,"gamma":2.200000047683716,)"
      R"("group_id":1,"matrix_cols":2,"matrix_rows":1,"play_mode":0,"self_col":2,"self_row":1,)"
      R"("show_red_zone":false,"startup_mode":0})";
  const struct {
    const char* name;
    std::function<void(Record&)> change;
    // Filled by position in the rows below: the first flag goes with adopting a replacement, the
    // second with uploading tiles, the third with sending a missed cue. With {} the drifted
    // settings are still restored.
    RestoreOptions options;
    bool files;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing to do", [](Record&) {}, {}, false, {}},
      {"drift: exactly the drifted field",
       [](Record& r) {
         // Recorded 1.8 against a scanned 2.5 gives a single SET_GAMMA carrying the recorded
         // value. Written as a message of its own, the number is the short 1.8, without the long
         // digits seen in SET_CONFIG.
         walls::note_setting(r, "10.0.0.1", kGamma, 1.8F, kSent);
         walls::note_scan(r, {seen("10.0.0.1", 1, 1, 2.5), seen("10.0.0.2", 1, 2)}, "t2");
       },
       {},
       false,
       {R"(10.0.0.1: {"cmd":"SET_GAMMA","gamma":1.8})"}},
      {"replaced without adopt: nothing",
       [](Record& r) {
         walls::note_scan(r, {seen("10.0.0.1", 1, 1), seen("10.0.0.9", 1, 2)}, "t2");
       },
       {},
       false,
       {}},
      {"adopted: one SET_CONFIG and the tile",
       [](Record& r) {
         walls::note_scan(r, {seen("10.0.0.1", 1, 1), seen("10.0.0.9", 1, 2)}, "t2");
         walls::note_scan(r, {seen("10.0.0.1", 1, 1), seen("10.0.0.9", 1, 2)}, "t3");
         walls::note_listing(r, "10.0.0.9", {{}, "t3"});
       },
       {true, true, false, false},
       true,
       {"10.0.0.9 adopts 10.0.0.2: " + config + " upload v_(1,2).mp4"}},
      {"missing tile whose file is gone: not uploaded",
       [](Record& r) {
         r.find("10.0.0.1")->stored[0].path = "/gone";
         walls::note_listing(r, "10.0.0.1", {{}, "t2"});
         walls::note_listing(r, "10.0.0.2", {{}, "t2"});
       },
       {false, true, false, false},
       true,
       {"10.0.0.2: upload v_(1,2).mp4"}},
      {"cue only to the device that missed it",
       [](Record& r) {
         walls::note_scan(r, {seen("10.0.0.1", 1, 1)}, "t2");
         walls::note_cue(r, "STOP", "show", kSent);
         walls::note_scan(r, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t3");
       },
       {false, false, true, false},
       false,
       {R"(10.0.0.2: cue {"cmd":"STOP","prefix":"show"})"}},
  };
  for (const auto& c : cases) {
    Record record = two_devices();
    c.change(record);
    const auto steps = restore_plan(record, wall_status(record, 1, c.files), c.options, on_disk);
    EXPECT_EQ(plan_lines(steps), c.lines) << c.name;
  }
}

// The scan gives five fields and the setting adds brightness. With options.all each known field is
// sent even though none has drifted, and as the record can't fill a SET_CONFIG they go as six
// single messages, the group last. Fields never read or sent must not appear with a default value.
TEST(RestorePlan, OnlyKnownFieldsWhenTheRecordIsIncomplete) {
  Record record;
  walls::note_scan(record, {seen("10.0.0.1", 1, 1)}, "t0");
  walls::note_setting(record, "10.0.0.1", protocol::field_index("brightness"), 0.5F, kSent);
  RestoreOptions all;
  all.all = true;
  const auto steps = restore_plan(record, wall_status(record, 1, false), all,
                                  [](const std::string&, std::uint64_t) { return true; });
  ASSERT_EQ(steps.size(), 1U);
  EXPECT_EQ(steps[0].messages,
            (std::vector<std::string>{
                R"({"cmd":"SET_SELF_ROW","row":1})", R"({"cmd":"SET_SELF_COL","col":1})",
                R"({"cmd":"SET_BLEND_PCT","blendPct":20})",
                R"({"cmd":"SET_BRIGHTNESS","brightness":0.5})",
                R"({"cmd":"SET_GAMMA","gamma":2.2})", R"({"cmd":"SET_GROUP_ID","groupId":1})"}));
}

TEST(RestoreRun, ADryRunSendsNothingAndAFailureFailsTheWhole) {
  Record record = two_devices();
  // Both recorded gammas differ from the scanned 2.2, so the plan has one step for each device.
  walls::note_setting(record, "10.0.0.1", kGamma, 1.8F, kSent);
  walls::note_setting(record, "10.0.0.2", kGamma, 1.9F, kSent);
  const auto steps = restore_plan(record, wall_status(record, 1, false), {},
                                  [](const std::string&, std::uint64_t) { return true; });
  ASSERT_EQ(steps.size(), 2U);
  std::vector<std::string> delivered;
  RestoreSenders send;
  send.message = [&](const std::string& ip, const std::string& message) -> Status {
    if (ip == "10.0.0.2") return fail("连接超时", FailureKind::unreachable);
    delivered.push_back(ip + " " + message);
    return ok_status();
  };
  // The same sender is passed to the dry run, so an empty delivered proves that it was not called.
  // Each step is reported as would_send and the outcome is a success.
  const auto dry = run_restore(steps, true, send, {}, {});
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(dry[0].result, "would_send");
  EXPECT_TRUE(restore_outcome(dry).ok());

  std::size_t told = 0;
  // The callback runs for the failed device as well, hence two calls although only one message was
  // delivered. One failure out of two makes the whole partial, and the error names the device with
  // its reason.
  const auto real = run_restore(
      steps, false, send, [&](const RestoreResult&, std::size_t, std::size_t) { ++told; }, {});
  EXPECT_EQ(told, 2U);
  EXPECT_EQ(delivered, std::vector<std::string>{R"(10.0.0.1 {"cmd":"SET_GAMMA","gamma":1.8})"});
  const Status outcome = restore_outcome(real);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.kind(), FailureKind::partial);
  EXPECT_NE(outcome.error().find("10.0.0.2：连接超时"), std::string::npos) << outcome.error();

  // Stopped after the first device: the rest is not sent, and the whole is cancelled.
  std::stop_source stop;
  delivered.clear();
  // The stop is requested from within the first send, which still succeeds. The second step must
  // then be reported as failed without its sender being called, and the outcome is cancelled and
  // not partial.
  send.message = [&](const std::string& ip, const std::string& message) -> Status {
    delivered.push_back(ip + " " + message);
    stop.request_stop();
    return ok_status();
  };
  const auto stopped = run_restore(steps, false, send, {}, stop.get_token());
  EXPECT_EQ(delivered.size(), 1U);
  EXPECT_EQ(stopped[1].result, "failed");
  EXPECT_EQ(restore_outcome(stopped).kind(), FailureKind::cancelled);
}

}  // namespace
}  // namespace velmora::workflows

namespace velmora::workflows {
namespace {

// The entries start from scanned values, and fill_from_record() adds what the record holds beyond
// them. An entry with additions gets its own captured list; one without keeps none and relies on
// the list of the snapshot.
TEST(SnapshotFromRecord, EntriesTakeWhatThisConsoleSentWithTheirOwnCapturedList) {
  Record record;
  walls::note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t0");
  walls::note_setting(record, "10.0.0.1", protocol::field_index("brightness"), 0.6F, kSent);
  // Settings are noted as floats, so a switch is recorded as 1.0 and read back as true.
  walls::note_setting(record, "10.0.0.1", protocol::field_index("show_red_zone"), 1.0F, kSent);
  auto entries = snapshot_entries({discovery::DeviceInfo{"10.0.0.1", 1, 1, 1, false, 20, 2.2},
                                   discovery::DeviceInfo{"10.0.0.2", 1, 1, 2, false, 20, 2.2}});
  fill_from_record(entries, record);
  EXPECT_FLOAT_EQ(entries[0].settings.brightness, 0.6F);
  EXPECT_TRUE(entries[0].settings.show_red_zone);
  // The scanned members come first, then the added ones. show_red_zone stands before brightness
  // although brightness was noted first, so the list does not follow the order of sending.
  EXPECT_EQ(entries[0].captured, (std::vector<std::string>{"ip", "row", "col", "blend_pct", "gamma",
                                                           "show_red_zone", "brightness"}));
  EXPECT_FALSE(entries[1].captured.has_value());

  // The apply sends each entry what it holds: its own list first, the snapshot's otherwise.
  snapshot::SnapshotConfig config{"1.0", "t", 1, 1, 2, entries, scanned_members()};
  const auto plan = apply_messages(config);
  ASSERT_EQ(plan.size(), 2U);
  // Looks for the command's name anywhere in a message, so no values need to be spelled out.
  // SET_COLOR_R must be absent because a colour nobody captured would otherwise be sent as a
  // default.
  const auto has = [](const DeviceMessages& d, std::string_view command) {
    for (const auto& m : d.messages)
      if (m.find(command) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(plan[0], "SET_BRIGHTNESS"));
  EXPECT_TRUE(has(plan[0], "SET_SHOW_RED_ZONE"));
  EXPECT_FALSE(has(plan[0], "SET_COLOR_R"));
  EXPECT_FALSE(has(plan[1], "SET_BRIGHTNESS"));
  EXPECT_TRUE(has(plan[1], "SET_GAMMA"));
}

// A scanned member takes the record's value when this console set it no earlier than the scan
// that last saw the device (that scan could not have read it); a later scan's value wins, and
// what a scan read stays the scan's.
TEST(SnapshotFromRecord, AScannedValueSetAfterTheScanIsTheRecordsOwn) {
  constexpr std::size_t kBlend = protocol::field_index("blend_percentage");
  // One minute before the scan, the very same second, and one minute after it. The last one has
  // another source and sender and must count just as a sent value does.
  const Origin before{Source::sent, "2027-01-03T20:00:00Z", "window"};
  const Origin same{Source::sent, "2027-01-03T20:01:00Z", "window"};
  const Origin after{Source::snapshot, "2027-01-03T20:02:00Z", "cli"};
  struct FromRecordCase {
    const char* name;
    std::optional<Origin> sent;  // when blend 18 and gamma 2.35 were set, if they were
    std::int32_t blend;
    float gamma;
    // The fields whose recorded value the last scan could not have read.
    std::vector<std::size_t> unconfirmed;
  };
  const FromRecordCase cases[] = {
      {"set after the scan", after, 18, 2.35F, {kBlend, kGamma}},
      {"set in the scan's second", same, 18, 2.35F, {kBlend, kGamma}},
      {"set before the scan, which read otherwise", before, 20, 2.2F, {}},
      {"never set", std::nullopt, 20, 2.2F, {}},
  };
  for (const auto& c : cases) {
    Record record;
    // Stamps of this one format sort by time as plain text. The scan's time is written out in both
    // conditions and in the call between them, and the three must stay equal: they make the
    // setting and the scan enter the record in the order they happened, with a tie noted after the
    // scan.
    if (c.sent && c.sent->at < "2027-01-03T20:01:00Z") {
      walls::note_setting(record, "10.0.0.1", kBlend, 18, *c.sent);
      walls::note_setting(record, "10.0.0.1", kGamma, 2.35F, *c.sent);
    }
    walls::note_scan(record, {seen("10.0.0.1", 1, 1)}, "2027-01-03T20:01:00Z");
    if (c.sent && !(c.sent->at < "2027-01-03T20:01:00Z")) {
      walls::note_setting(record, "10.0.0.1", kBlend, 18, *c.sent);
      walls::note_setting(record, "10.0.0.1", kGamma, 2.35F, *c.sent);
    }
    // For the stamp 20:01:00 the scan read 20 and 2.2, yet both fields are unconfirmed, so the
    // entry takes 18 and 2.35. For 20:00:00 the list is empty and the scanned values stay.
    EXPECT_EQ(unconfirmed_fields(*record.find("10.0.0.1")), c.unconfirmed) << c.name;
    auto entries = snapshot_entries({discovery::DeviceInfo{"10.0.0.1", 1, 1, 1, false, 20, 2.2}});
    fill_from_record(entries, record);
    EXPECT_EQ(entries[0].settings.blend_percentage, c.blend) << c.name;
    EXPECT_FLOAT_EQ(entries[0].settings.gamma, c.gamma) << c.name;
    // Both were read or sent: the snapshot's own list names them, the entry needs none.
    EXPECT_FALSE(entries[0].captured.has_value()) << c.name;
  }
}

// A size is returned only when the members that have one recorded agree on it. A member without a
// record does not veto, so one known 2 x 4 is enough, while 3 x 3 against 1 x 2 gives nothing.
// Addresses outside the members are ignored.
TEST(SnapshotFromRecord, TheRecordedMatrixIsTheOneTheGroupsDevicesAgreeOn) {
  constexpr std::size_t kRows = protocol::field_index("matrix_rows");
  constexpr std::size_t kCols = protocol::field_index("matrix_cols");
  const std::vector<discovery::DeviceInfo> members{
      discovery::DeviceInfo{"10.0.0.1", 1, 1, 1, false, 20, 2.2},
      discovery::DeviceInfo{"10.0.0.2", 1, 1, 2, false, 20, 2.2}};
  struct MatrixCase {
    const char* name;
    std::vector<std::pair<std::string, MatrixSize>> given;
    std::optional<MatrixSize> expected;
  };
  const MatrixCase cases[] = {
      {"nothing recorded", {}, std::nullopt},
      {"both agree", {{"10.0.0.1", {3, 3}}, {"10.0.0.2", {3, 3}}}, MatrixSize{3, 3}},
      {"one known", {{"10.0.0.2", {2, 4}}}, MatrixSize{2, 4}},
      {"they disagree", {{"10.0.0.1", {3, 3}}, {"10.0.0.2", {1, 2}}}, std::nullopt},
      {"only a device of no listed member", {{"10.0.0.7", {3, 3}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Record record;
    walls::note_scan(record, {seen("10.0.0.1", 1, 1), seen("10.0.0.2", 1, 2)}, "t0");
    // The rows and columns are cast because note_setting() takes each value as a float, whatever
    // the field's own type.
    for (const auto& [ip, size] : c.given) {
      walls::note_setting(record, ip, kRows, static_cast<float>(size.rows), kSent);
      walls::note_setting(record, ip, kCols, static_cast<float>(size.cols), kSent);
    }
    EXPECT_EQ(recorded_matrix(members, record), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::workflows
