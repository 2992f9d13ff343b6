// SPDX-License-Identifier: MIT
// The simulator's pure parts: command handling and state, datagrams, names, sizes, escapes,
// the command line, and the storage folder's rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "device_state.hpp"
#include "interface_setup.hpp"
#include "options.hpp"
#include "storage.hpp"
#include "support/scratch_dir.hpp"
#include "text.hpp"

namespace velmora::devsim {
namespace {

using ::testing::HasSubstr;

// A failed parse is recorded but does not stop the test: the caller gets an empty node and goes
// on, so it has to check the node's kind before it reads members.
json::Node parse_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *std::move(parsed) : json::Node{};
}

// ---------------------------------------------------------------- single settings

struct SettingCase {
  // The command as it arrives, one JSON object as raw text.
  std::string line;
  // Looks at the state after the command has run and says whether the addressed field holds the
  // new value.
  std::function<bool(const DeviceState&)> took_effect;
};

TEST(DevsimCommands, EverySingleSettingChangesItsField) {
  // A row proves something only if its value differs from what a fresh DeviceState holds, so pick
  // such a value when adding one. The rows also pin accepted forms: a whole number for a floating
  // field (colorB 2) and a negative group id (-3).
  const std::vector<SettingCase> cases{
      {R"({"cmd":"SET_MATRIX_ROWS","rows":3})",
       [](const DeviceState& s) { return s.matrix_rows == 3; }},
      {R"({"cmd":"SET_MATRIX_COLS","cols":4})",
       [](const DeviceState& s) { return s.matrix_cols == 4; }},
      {R"({"cmd":"SET_SELF_ROW","row":2})", [](const DeviceState& s) { return s.self_row == 2; }},
      {R"({"cmd":"SET_SELF_COL","col":5})", [](const DeviceState& s) { return s.self_col == 5; }},
      {R"({"cmd":"SET_BLEND_PCT","blendPct":15})",
       [](const DeviceState& s) { return s.blend_percentage == 15; }},
      {R"({"cmd":"SET_ENABLE_FEATHER","enableFeather":false})",
       [](const DeviceState& s) { return !s.enable_feather; }},
      {R"({"cmd":"SET_SHOW_RED_ZONE","showRedZone":true})",
       [](const DeviceState& s) { return s.show_red_zone; }},
      {R"({"cmd":"SET_COLOR_R","colorR":0.5})",
       [](const DeviceState& s) { return s.color_r == 0.5; }},
      {R"({"cmd":"SET_COLOR_G","colorG":0.25})",
       [](const DeviceState& s) { return s.color_g == 0.25; }},
      {R"({"cmd":"SET_COLOR_B","colorB":2})",
       [](const DeviceState& s) { return s.color_b == 2.0; }},
      {R"({"cmd":"SET_BRIGHTNESS","brightness":0.75})",
       [](const DeviceState& s) { return s.brightness == 0.75; }},
      {R"({"cmd":"SET_GAMMA","gamma":1.8})", [](const DeviceState& s) { return s.gamma == 1.8; }},
      {R"({"cmd":"SET_GROUP_ID","groupId":-3})",
       [](const DeviceState& s) { return s.group_id == -3; }},
      {R"({"cmd":"SET_PLAY_MODE","playMode":2})",
       [](const DeviceState& s) { return s.play_mode == 2; }},
      {R"({"cmd":"SET_AUTO_START","autoStart":true})",
       [](const DeviceState& s) { return s.auto_start; }},
  };
  for (const SettingCase& c : cases) {
    // A fresh state for each row keeps an earlier command from making a later predicate true.
    DeviceState state;
    const Handling handling = handle_command(state, c.line);
    EXPECT_EQ(handling.verdict, Verdict::applied) << c.line << ": " << handling.detail;
    EXPECT_TRUE(c.took_effect(state)) << c.line;
    // A setting is finished once the state has changed; Action::none tells the caller that nothing
    // is left to do.
    EXPECT_EQ(handling.action, Action::none) << c.line;
  }
}

TEST(DevsimCommands, BadValuesAreRefusedAndChangeNothing) {
  // Each reason is a fragment of the expected message, not its full text. 4294967296 is 2^32: cut
  // down to 32 bits it would become 0 and pass as a row count, so the range has to be checked
  // before narrowing. Numbers and booleans are not converted into each other, and the text "1" is
  // no number.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"cmd":"SET_GAMMA","gamma":null})", "\"gamma\": invalid type: null"},
      {R"({"cmd":"SET_GAMMA"})", "missing member \"gamma\""},
      {R"({"cmd":"SET_MATRIX_ROWS","rows":2.5})", "expected i32"},
      {R"({"cmd":"SET_MATRIX_ROWS","rows":4294967296})", "expected i32"},
      {R"({"cmd":"SET_ENABLE_FEATHER","enableFeather":1})", "expected a boolean"},
      {R"({"cmd":"SET_PLAY_MODE","playMode":"1"})", "expected i32"},
      {R"({"cmd":"MOVE_POINT","direction":"UP","speed":null})", "\"speed\""},
      {R"({"cmd":"MOVE_POINT","direction":"NORTH","speed":1})", "\"direction\""},
      {R"({"cmd":"SELECT_POINT"})", "\"direction\""},
      {R"({"cmd":"DELETE_FILE"})", "no text member \"name\""},
  };
  for (const auto& [line, reason] : cases) {
    DeviceState state;
    // Comparing the serialized state before and after catches a stray write to any member that
    // state_json prints, not just to the one the command names.
    const std::string before = state_json(state);
    const Handling handling = handle_command(state, line);
    EXPECT_EQ(handling.verdict, Verdict::refused) << line;
    EXPECT_THAT(handling.detail, HasSubstr(reason)) << line;
    EXPECT_EQ(state_json(state), before) << line;
  }
}

TEST(DevsimCommands, LinesThatAreNoCommandAreInvalidOrUnknown) {
  // Invalid means the line is not a single JSON object with a text "cmd"; unknown means it is one,
  // but the name matches no command. Names are case-sensitive, so set_gamma is unknown. Anything
  // after the closing brace, even one stray byte, spoils the whole line, although the object
  // before it would be a good command.
  const std::vector<std::pair<std::string, Verdict>> cases{
      {"", Verdict::invalid},
      {"hello", Verdict::invalid},
      {"[]", Verdict::invalid},
      {R"({"cmd":5})", Verdict::invalid},
      {"{\"cmd\":\"SET_GAMMA\",\"gamma\":2}\xff", Verdict::invalid},
      {R"({"cmd":"SET_GAMMA","gamma":2} trailing)", Verdict::invalid},
      {R"({"cmd":"REBOOT"})", Verdict::unknown},
      {R"({"cmd":"set_gamma","gamma":2})", Verdict::unknown},
  };
  for (const auto& [line, verdict] : cases) {
    DeviceState state;
    EXPECT_EQ(handle_command(state, line).verdict, verdict) << line;
  }
}

// ---------------------------------------------------------------- SET_CONFIG and discovery

constexpr const char* kConfigExample =
    R"({"blend_pct":20,"brightness":1.0,"cmd":"SET_CONFIG","color_b":1.0,"color_g":1.0,"color_r":1.0,)"
    R"("enable_feather":true,"gamma":2.200000047683716,"group_id":1,"matrix_cols":3,"matrix_rows":2,)"
    R"("play_mode":0,"self_col":2,"self_row":1,"show_red_zone":false,"startup_mode":0})";

TEST(DevsimCommands, SetConfigTakesTheWholeRecordAndDiscoveryFollows) {
  DeviceState state;
  // These three start at values that differ from the example (group 1, column 2, feather on), so
  // the checks below pass only if the record overwrites them.
  state.group_id = 9;
  state.self_col = 7;
  state.enable_feather = false;
  const Handling handling = handle_command(state, kConfigExample);
  ASSERT_EQ(handling.verdict, Verdict::applied) << handling.detail;
  EXPECT_EQ(state.matrix_rows, 2);
  EXPECT_EQ(state.matrix_cols, 3);
  EXPECT_TRUE(state.enable_feather);

  // The reply is built from the same state the command just changed, so this follows the values
  // from one JSON form through the state into the other.
  const json::Node reply = parse_json(discovery_reply(state));
  ASSERT_EQ(reply.kind, json::Node::Kind::object);
  // The members the console reads come first, in this order.
  const std::vector<std::string> leading{"group", "row", "col", "isMaster", "blendPct", "gamma"};
  // Compares by position, not by lookup, because the order of the leading members is part of what
  // is being tested.
  for (std::size_t i = 0; i < leading.size(); ++i) EXPECT_EQ(reply.members.at(i).first, leading[i]);
  // The reply uses shorter names than the record: group_id 1 comes back as group, self_row 1 as
  // row, self_col 2 as col and blend_pct 20 as blendPct.
  EXPECT_EQ(reply.find("group")->integer, 1);
  EXPECT_EQ(reply.find("row")->integer, 1);
  EXPECT_EQ(reply.find("col")->integer, 2);
  EXPECT_EQ(reply.find("blendPct")->integer, 20);
  // An exact comparison is intended: the value has to survive being parsed, stored, written and
  // parsed again without being rounded to 2.2.
  EXPECT_EQ(reply.find("gamma")->floating, 2.200000047683716);
  // The example has no member for this, so the value is the one a fresh state starts with.
  EXPECT_FALSE(reply.find("isMaster")->boolean);
}

TEST(DevsimCommands, SetConfigWithAProblemChangesNothing) {
  const std::string example = kConfigExample;
  // Each variant damages one spot of the good record. The lengths given to replace cover exactly
  // the old text: "matrix_rows":2 is 15 characters with its quotes, "color_r":1.0 is 13. A wrong
  // length would break the JSON and give invalid instead of refused. Position 1 is just after the
  // opening brace, so an inserted member needs its own trailing comma. The duplicate row ends up
  // with gamma 1.0 first and the original gamma later.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"cmd":"SET_CONFIG","blend_pct":20})", "missing field `brightness`"},
      {std::string(example).replace(example.find("\"matrix_rows\":2"), 15, "\"matrix_rows\":2.0"),
       "expected i32"},
      {std::string(example).replace(example.find("\"color_r\":1.0"), 13, "\"color_r\":null"),
       "color_r"},
      {std::string(example).insert(1, "\"gamma\":1.0,"), "duplicate field `gamma`"},
      {std::string(example).insert(1, "\"auto_start\":1,"), "auto_start"},
  };
  for (const auto& [line, reason] : cases) {
    DeviceState state;
    // SET_CONFIG is all or nothing: members that were good before the bad one was found must not
    // have reached the state either.
    const std::string before = state_json(state);
    const Handling handling = handle_command(state, line);
    EXPECT_EQ(handling.verdict, Verdict::refused) << line;
    EXPECT_THAT(handling.detail, HasSubstr(reason)) << line;
    EXPECT_EQ(state_json(state), before) << line;
  }
}

TEST(DevsimCommands, SetConfigAcceptsExtraMembersAndAnOptionalAutoStart) {
  DeviceState state;
  std::string line = kConfigExample;
  // The inserted text ends in a comma so that it joins the example's first member. The unknown
  // "comment" is passed over, while "auto_start" is stored when present; the unchanged example
  // shows that it may be left out.
  line.insert(1, R"("comment":"x","auto_start":true,)");
  ASSERT_EQ(handle_command(state, line).verdict, Verdict::applied);
  EXPECT_TRUE(state.auto_start);
}

TEST(DevsimCommands, DiscoveryReplyFollowsSingleSettings) {
  DeviceState state;
  // The commands run against one state and their effects add up; a failure stops the test here
  // because the reply below depends on all five.
  for (const char* line :
       {R"({"cmd":"SET_GROUP_ID","groupId":4})", R"({"cmd":"SET_BLEND_PCT","blendPct":33})",
        R"({"cmd":"SET_GAMMA","gamma":2.4})", R"({"cmd":"SET_SELF_ROW","row":3})",
        R"({"cmd":"SET_SELF_COL","col":6})"}) {
    ASSERT_EQ(handle_command(state, line).verdict, Verdict::applied) << line;
  }
  // Matches the exact text, so member order, the lack of spaces and the short form 2.4 count. Only
  // the start is fixed: the final comma shows that more members follow, and those may change
  // without touching this test.
  EXPECT_THAT(discovery_reply(state),
              ::testing::StartsWith(
                  R"({"group":4,"row":3,"col":6,"isMaster":false,"blendPct":33,"gamma":2.4,)"));
}

// ---------------------------------------------------------------- warp grid

TEST(DevsimCommands, WarpPointsMoveWithinTheGrid) {
  // One state serves the whole test, and each step starts from the selection, density and offsets
  // that the steps before it left behind.
  DeviceState state;
  // Expects applied for each line, including those that hit an edge or a limit: running into a
  // border is a successful command without effect, not a refusal.
  const auto run = [&](const std::string& line) {
    const Handling handling = handle_command(state, line);
    EXPECT_EQ(handling.verdict, Verdict::applied) << line << ": " << handling.detail;
  };
  run(R"({"cmd":"SELECT_POINT","direction":"UP"})");  // already at the top: stays
  run(R"({"cmd":"SELECT_POINT","direction":"RIGHT"})");
  run(R"({"cmd":"SELECT_POINT","direction":"DOWN"})");
  // The selection starts at row 0, column 0. UP changes nothing, RIGHT gives column 1 and DOWN
  // gives row 1.
  EXPECT_EQ(state.warp.selected_row, 1);
  EXPECT_EQ(state.warp.selected_col, 1);
  // MOVE_POINT shifts the selected point's offset and leaves the selection where it is. LEFT by 10
  // makes the first number -10, DOWN by 3 makes the second 3, so right and down are the positive
  // directions.
  run(R"({"cmd":"MOVE_POINT","direction":"LEFT","speed":10})");
  run(R"({"cmd":"MOVE_POINT","direction":"DOWN","speed":3})");
  // Offsets lie row by row, so a point's index is row * density + column. With a density of 4, for
  // example, row 1, column 1 would be index 5. The index is valid only for the current density, so
  // it has to be used before the grid is resized.
  const auto index = static_cast<std::size_t>(1 * state.warp.density + 1);
  EXPECT_EQ(state.warp.offsets[index], (std::pair<std::int32_t, std::int32_t>{-10, 3}));

  // Forty steps are meant to overshoot the limit, so the density has to stop there while the
  // surplus commands still count as applied.
  for (int i = 0; i < 40; ++i) run(R"({"cmd":"GRID_INC"})");
  EXPECT_EQ(state.warp.density, WarpGrid::kMaxDensity);
  for (int i = 0; i < 40; ++i) run(R"({"cmd":"GRID_DEC"})");
  EXPECT_EQ(state.warp.density, WarpGrid::kMinDensity);
  // Four offsets make a 2 by 2 grid: the offset table has to be resized together with the density,
  // or the index computed from both would point at the wrong entry.
  EXPECT_EQ(state.warp.offsets.size(), 4u);
  // Shrinking must also leave the selection inside the smaller grid, since later moves use it as
  // an index.
  EXPECT_LT(state.warp.selected_row, state.warp.density);

  // A single toggle has to turn the grid on, which holds because a fresh state starts with it
  // hidden.
  run(R"({"cmd":"TOGGLE_GRID"})");
  run(R"({"cmd":"SHOW_INFO"})");
  EXPECT_TRUE(state.warp.visible);
  EXPECT_TRUE(state.info_visible);
  // Moving twice by the largest 32-bit value would add up to 4294967294, which no std::int32_t can
  // hold. The offset has to stop at INT32_MAX instead of wrapping or overflowing.
  run(R"({"cmd":"MOVE_POINT","direction":"RIGHT","speed":2147483647})");
  run(R"({"cmd":"MOVE_POINT","direction":"RIGHT","speed":2147483647})");
  // The index is computed anew because the resizing above changed both the density and the layout
  // of the offsets.
  EXPECT_EQ(state.warp
                .offsets[static_cast<std::size_t>(state.warp.selected_row * state.warp.density +
                                                  state.warp.selected_col)]
                .first,
            INT32_MAX);
}

// ---------------------------------------------------------------- files

TEST(DevsimCommands, DeleteFileTakesOnlyPlainNames) {
  const std::vector<std::string> refused{
      "../x", "a/b",       "a\\\\b",      ".",           "..",
      "",     "x\\u0000y", "/etc/passwd", "line\\nfeed", ".devsim-upload-42"};
  for (const std::string& name : refused) {
    DeviceState state;
    const Handling handling =
        handle_command(state, R"({"cmd":"DELETE_FILE","name":")" + name + "\"}");
    EXPECT_EQ(handling.verdict, Verdict::refused) << name;
    // The action has to stay none, because it is what tells the caller to delete something.
    EXPECT_EQ(handling.action, Action::none) << name;
  }
  // Two dots are refused only as the whole name; at the start or in the middle of a longer one
  // they are ordinary characters. Spaces and non-ASCII letters are allowed too.
  for (const std::string name : {"clip.mp4", "..hidden", "有 空格.mov", "a..b"}) {
    DeviceState state;
    const Handling handling =
        handle_command(state, R"({"cmd":"DELETE_FILE","name":")" + name + "\"}");
    EXPECT_EQ(handling.verdict, Verdict::applied) << name;
    // handle_command gets just the state and the line, so it deletes nothing itself: it hands back
    // the action and the decoded name for the caller to carry out.
    EXPECT_EQ(handling.action, Action::delete_file) << name;
    EXPECT_EQ(handling.name, name);
  }
}

TEST(DevsimCommands, QueriesAskForAReply) {
  DeviceState state;
  // The file list is not part of DeviceState, so this comes back as an action; DEVSIM_STATE below
  // can be answered at once and carries its reply with it.
  EXPECT_EQ(handle_command(state, R"({"cmd":"LIST_FILES"})").action, Action::list_files);
  const Handling report = handle_command(state, R"({"cmd":"DEVSIM_STATE"})");
  EXPECT_EQ(report.verdict, Verdict::query);
  EXPECT_EQ(report.reply, state_json(state));
  EXPECT_EQ(
      file_list_json({{"a.mp4", 5}, {"中.mov", 0}}, "127.0.0.12"),
      R"([{"name":"a.mp4","size":5,"ip":"127.0.0.12"},{"name":"中.mov","size":0,"ip":"127.0.0.12"}])");
  // Without files the answer is still a valid JSON array, not an empty text.
  EXPECT_EQ(file_list_json({}, "10.77.0.11"), "[]");
}

// ---------------------------------------------------------------- datagrams

TEST(DevsimDatagrams, ProbeAndGlobalCommands) {
  // The third value is the playback state afterwards. A fresh state is already "stopped", so for
  // ignored rows it shows that nothing changed. The probe must match to the byte: its text has 14
  // characters, and the length 15 keeps the literal's closing NUL as an extra one. An empty prefix
  // is accepted for a global command, a missing one is not.
  const std::vector<std::tuple<std::string, DatagramKind, std::string>> cases{
      {"WHO_IS_VELMORA", DatagramKind::probe, "stopped"},
      {"WHO_IS_VELMORA\n", DatagramKind::ignored, "stopped"},
      {std::string("WHO_IS_VELMORA\0", 15), DatagramKind::ignored, "stopped"},
      {"who_is_velmora", DatagramKind::ignored, "stopped"},
      {R"({"cmd":"PLAY","prefix":"GLOBAL"})", DatagramKind::global, "playing"},
      {R"({"cmd":"PAUSE","prefix":"GLOBAL"})", DatagramKind::global, "paused"},
      {R"({"cmd":"BLACKOUT","prefix":""})", DatagramKind::global, "blackout"},
      {R"({"cmd":"STOP","prefix":"GLOBAL"})", DatagramKind::global, "stopped"},
      {R"({"cmd":"PLAY"})", DatagramKind::ignored, "stopped"},
      {R"({"cmd":"EJECT","prefix":"GLOBAL"})", DatagramKind::ignored, "stopped"},
      {"\xff\xfe", DatagramKind::ignored, "stopped"},
  };
  for (const auto& [payload, kind, playback] : cases) {
    DeviceState state;
    // This call also changes the state, so it has to come before the playback check.
    EXPECT_EQ(handle_datagram(state, payload).kind, kind) << payload;
    EXPECT_EQ(state.playback, playback) << payload;
  }
}

// ---------------------------------------------------------------- text helpers

TEST(DevsimText, PlainNames) {
  EXPECT_TRUE(check_plain_name("clip.mp4"));
  // The limit is 255 bytes inclusive; 256 is the first length refused.
  EXPECT_TRUE(check_plain_name(std::string(255, 'a')));
  EXPECT_FALSE(check_plain_name(std::string(256, 'a')));
  // 0xC3 opens a two-byte UTF-8 character whose second byte is missing, so the name is not valid
  // text.
  EXPECT_FALSE(check_plain_name("bad\xC3"));
  EXPECT_FALSE(check_plain_name("tab\tname"));
  EXPECT_FALSE(check_plain_name("del\x7F"));
}

TEST(DevsimText, SizeLines) {
  // The limit itself is allowed: 1000 passes and 1001 does not.
  const std::uint64_t limit = 1000;
  for (const char* good : {"0", "1", "1000"}) EXPECT_TRUE(parse_size_line(good, limit)) << good;
  // A size has one spelling: plain digits without sign, space, exponent or leading zero, so "0" is
  // good and "01" is not. The 23-digit number exceeds 64 bits and must be refused, not wrapped to
  // a small value that would pass.
  for (const char* bad : {"", "01", "-1", "+1", "1 ", "1e3", "1001", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_size_line(bad, limit)) << bad;
  }
  // The largest 64-bit value has to parse exactly, so the overflow check may not reject one number
  // too early.
  EXPECT_EQ(*parse_size_line("18446744073709551615", UINT64_MAX), UINT64_MAX);
}

TEST(DevsimText, EscapesAndHex) {
  // The raw string passes backslashes and letters, as a user would type them in a shell; decoding
  // turns them into the real CR and LF.
  EXPECT_EQ(*decode_escapes(R"(READY\r\n)"), "READY\r\n");
  // Hex digits work in either case. The explicit length 4 is needed because the last decoded byte
  // is NUL, where a plain literal would end.
  EXPECT_EQ(*decode_escapes(R"(\xff\xFE\\\0)"), std::string("\xff\xfe\\\0", 4));
  EXPECT_EQ(*decode_escapes("plain"), "plain");
  // In turn: nothing after the backslash, an unknown letter, one hex digit instead of two, and two
  // characters that are not hex.
  for (const char* bad : {"\\", "\\q", "\\x4", "\\xzz"}) EXPECT_FALSE(decode_escapes(bad)) << bad;
  EXPECT_EQ(to_hex("\x01\xab"), "01ab");
}

// ---------------------------------------------------------------- command line

CommandLine parse(std::vector<std::string> args) {
  // The list starts with the first option, without a program name. Taking it by value lets the
  // tests pass a braced list directly.
  return parse_command_line(args);
}

TEST(DevsimOptions, FaultSwitchesAreRead) {
  // The doubled backslashes leave the escapes undecoded in the arguments, so the parser itself has
  // to decode them. The remaining values cover the combined forms, such as data:100 and 16384:20,
  // and an option given twice.
  const CommandLine line = parse({"--address",
                                  "127.0.0.12",
                                  "--ready-reply",
                                  "ok\\r\\n",
                                  "--upload-close-at",
                                  "data:100",
                                  "--query-mode",
                                  "extra-lines",
                                  "--discovery-payload",
                                  "hello",
                                  "--discovery-payload",
                                  "\\xff",
                                  "--discovery-copies",
                                  "3",
                                  "--group",
                                  "2",
                                  "--master",
                                  "--gamma",
                                  "1.8",
                                  "--udp-port",
                                  "0",
                                  "--upload-pace",
                                  "16384:20"});
  ASSERT_TRUE(line.options) << line.output;
  const Options& o = *line.options;
  EXPECT_EQ(o.upload.ready_reply, "ok\r\n");
  // "data:100" is split in two: the step goes here and the byte count into close_after_bytes.
  EXPECT_EQ(o.upload.close_at, UploadFaults::CloseAt::data);
  EXPECT_EQ(o.upload.close_after_bytes, 100u);
  EXPECT_EQ(o.query.mode, QueryMode::extra_lines);
  // Repeating the option adds a payload instead of replacing the one before, and the order is
  // kept.
  EXPECT_EQ(o.discovery.payloads, (std::vector<std::string>{"hello", "\xff"}));
  EXPECT_EQ(o.discovery.copies, 3);
  EXPECT_EQ(o.initial.group_id, 2);
  EXPECT_TRUE(o.initial.is_master);
  EXPECT_EQ(o.initial.gamma, 1.8);
  // Port 0 is a legal value and must not be taken for an absent option.
  EXPECT_EQ(o.udp_port, 0);
  // No TCP port was given above, so this is the default.
  EXPECT_EQ(o.tcp_port, 8888);
  EXPECT_EQ(o.upload.pace_bytes, 16384u);
  EXPECT_EQ(o.upload.pace_ms, 20);
}

TEST(DevsimOptions, BadCommandLinesExitWithTwo) {
  const std::string not_loopback =
      " is not a loopback address; add --allow-remote, and only inside a test network namespace";
  const std::string pace = "--upload-pace needs N:MS, a byte count above 0 and milliseconds";
  // The outputs are compared in full, so rewording a message means changing its row here. Both
  // halves of --upload-pace are checked: a count of 0, a missing or negative time and a count that
  // is no number give the same message.
  const struct {
    std::vector<std::string> args;
    std::string output;  // its first line
  } cases[] = {
      {{"--address", "10.0.0.5"}, "--address 10.0.0.5" + not_loopback},
      {{"--address", "0.0.0.0"}, "--address 0.0.0.0" + not_loopback},
      {{"--address", "localhost"}, "--address must be a dotted IPv4 address: localhost"},
      {{"--upload-close-at", "data:"}, "--upload-close-at data:N needs a byte count"},
      {{"--upload-close-at", "data:12x"}, "--upload-close-at data:N needs a byte count"},
      {{"--upload-close-at", "later"}, "--upload-close-at: unknown step later"},
      {{"--query-mode", "sometimes"}, "--query-mode: unknown mode sometimes"},
      {{"--ready-reply", "\\q"}, "reply text \\q: unknown escape \\q"},
      {{"--final-reply", "\\x4"}, "reply text \\x4: \\x needs two hex digits"},
      {{"--query-reply", "\\q"}, "--query-reply: unknown escape \\q"},
      {{"--discovery-payload", "\\q"}, "--discovery-payload: unknown escape \\q"},
      {{"--discovery-copies", "0"}, "--discovery-copies must be at least 1"},
      {{"--delay-ready", "-5"}, "delays must not be negative"},
      {{"--delay-final", "-1"}, "delays must not be negative"},
      {{"--delay-query", "-1"}, "delays must not be negative"},
      {{"--query-drip", "-1"}, "delays must not be negative"},
      {{"--discovery-delay", "-3"}, "delays must not be negative"},
      {{"--udp-port", "70000"}, "Could not convert: --udp-port = 70000"},
      {{"--no-such-option"}, "The following argument was not expected: --no-such-option"},
      {{"--discovery-payload", "a", "b"}, "The following argument was not expected: b"},
      {{"--upload-pace", "0:10"}, pace},
      {{"--upload-pace", "100"}, pace},
      {{"--upload-pace", "100:-1"}, pace},
      {{"--upload-pace", "x:10"}, pace},
  };
  for (const auto& c : cases) {
    const CommandLine line = parse(c.args);
    EXPECT_FALSE(line.options) << c.args[0];
    EXPECT_EQ(line.exit_code, 2) << c.args[0];
    // Further lines after the message are ignored. If there is no line break, find returns npos
    // and substr takes the whole output.
    EXPECT_EQ(line.output.substr(0, line.output.find('\n')), c.output) << c.args[0];
  }
  // The same address without the switch is refused in the table above, so it is the switch that
  // makes the difference.
  EXPECT_TRUE(parse({"--address", "0.0.0.0", "--allow-remote"}).options);
  // Steps and modes each choose their value; the matrix size reaches the initial state.
  const CommandLine chosen = parse({"--upload-close-at", "final", "--query-mode", "close",
                                    "--matrix-rows", "3", "--matrix-cols", "4"});
  ASSERT_TRUE(chosen.options) << chosen.output;
  EXPECT_EQ(chosen.options->upload.close_at, UploadFaults::CloseAt::final);
  EXPECT_EQ(chosen.options->query.mode, QueryMode::close);
  EXPECT_EQ(chosen.options->initial.matrix_rows, 3);
  EXPECT_EQ(chosen.options->initial.matrix_cols, 4);
  const CommandLine defaults = parse({});
  ASSERT_TRUE(defaults.options) << defaults.output;
  EXPECT_EQ(defaults.options->upload.close_at, UploadFaults::CloseAt::never);
  EXPECT_EQ(defaults.options->upload.ready_reply, "READY\n");
  // No value means that no reply was set, which stays distinct from a reply set to an empty text.
  EXPECT_FALSE(defaults.options->query.reply.has_value());
}

TEST(DevsimOptions, HelpNamesEveryFault) {
  // Asking for help is no error, so the exit code is 0, unlike the 2 for a bad command line.
  const CommandLine line = parse({"--help"});
  EXPECT_EQ(line.exit_code, 0);
  for (const char* group : {"Where it listens", "Files", "Initial state", "Upload faults",
                            "Query faults", "Discovery faults"})
    EXPECT_THAT(line.output, HasSubstr(group));
  // The list is kept by hand, so a new fault switch has to be added here to be covered. The two
  // leading dashes matter: "--ready-reply" is not found inside "--no-ready-reply", so both must
  // appear.
  for (const char* option :
       {"--ready-reply", "--final-reply", "--no-ready-reply", "--no-final-reply", "--delay-ready",
        "--delay-final", "--delay-query", "--upload-close-at", "--upload-stall-after",
        "--upload-pace", "--query-mode", "--query-reply", "--no-discovery-reply",
        "--discovery-payload", "--discovery-delay", "--discovery-copies", "--log"}) {
    EXPECT_THAT(line.output, HasSubstr(option));
  }
}

TEST(DevsimOptions, MalformedInterfaceSettingsAreRefusedBeforeAnyChange) {
  // In turn: no "=", no interface name, three address parts, a prefix above 32, an empty prefix,
  // no prefix, and a name of 26 characters where Linux allows 15. The test neither sets up nor
  // restores an interface, so each setting has to fail on its text alone.
  for (const char* setting :
       {"eth0", "=10.77.0.11/16", "eth0=10.77.0/16", "eth0=10.77.0.11/33", "eth0=10.77.0.11/",
        "eth0=10.77.0.11", "an-interface-name-too-long=10.77.0.11/16"}) {
    const Status configured = configure_interface(setting);
    ASSERT_FALSE(configured) << setting;
    EXPECT_THAT(configured.error(), HasSubstr(setting));
  }
}

// ---------------------------------------------------------------- storage folder

class DevsimStorage : public ::testing::Test {
 protected:
  // The fixture does not create "files" itself; opening the storage has to leave the folder in
  // place, since the tests then read and write in it directly.
  void SetUp() override {
    auto opened = Storage::open((root_ / "files").string());
    ASSERT_TRUE(opened) << opened.error();
    storage_.emplace(std::move(*opened));
  }

  // Reads the folder without going through Storage, so unfinished uploads, links and subfolders
  // show up as well. The order of a directory walk is unspecified, hence the sort before names are
  // compared.
  std::vector<std::string> names_on_disk() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "files")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Has to be declared before root_, which is initialized from it. Members are destroyed in
  // reverse order, so the storage is closed before the scratch folder object goes.
  velmora::test_support::ScratchDir scratch_{"devsim-storage"};
  const std::filesystem::path root_ = scratch_.path();
  // Stays empty until SetUp has opened the folder, because opening can fail.
  std::optional<Storage> storage_;
};

TEST_F(DevsimStorage, CommittedUploadIsListedUnderItsName) {
  auto upload = storage_->begin_upload("clip.mp4");
  ASSERT_TRUE(upload) << upload.error();
  const std::string data = "0123456789";
  ASSERT_TRUE(upload->write({data.data(), data.size()}));
  // Before the commit the bytes lie in one file with the temporary prefix, and the final name does
  // not exist yet.
  EXPECT_THAT(names_on_disk(),
              ::testing::ElementsAre(::testing::StartsWith(std::string(kTempPrefix))));
  EXPECT_TRUE(storage_->list()->empty());  // unfinished uploads are not listed
  ASSERT_TRUE(upload->commit());
  // The commit leaves a single file under the requested name, with no temporary one beside it.
  EXPECT_THAT(names_on_disk(), ::testing::ElementsAre("clip.mp4"));
  const auto files = storage_->list();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "clip.mp4");
  EXPECT_EQ((*files)[0].size, 10u);
}

TEST_F(DevsimStorage, AbandonedUploadLeavesNothing) {
  {
    // The inner block destroys the upload without a commit, and that destruction has to remove the
    // temporary file. The check therefore comes after the block.
    auto upload = storage_->begin_upload("clip.mp4");
    ASSERT_TRUE(upload);
    ASSERT_TRUE(upload->write({"abc", 3}));
  }
  EXPECT_TRUE(names_on_disk().empty());
}

TEST_F(DevsimStorage, OnlyRegularFilesInsideTheFolderAreListedOrRemoved) {
  // This file lies next to the storage folder and is the target of both "../outside.txt" and the
  // link, so its survival shows that neither path leads out.
  std::ofstream(root_ / "outside.txt") << "keep me";
  std::filesystem::create_directory(root_ / "files" / "sub");
  std::filesystem::create_symlink(root_ / "outside.txt", root_ / "files" / "link");
  std::ofstream(root_ / "files" / "a.mp4") << "a";
  // Just a.mp4 counts; the subfolder and the link are skipped even though the link points to a
  // regular file.
  EXPECT_EQ(storage_->list()->size(), 1u);
  EXPECT_FALSE(storage_->remove("sub"));
  EXPECT_FALSE(storage_->remove("../outside.txt"));
  EXPECT_FALSE(storage_->remove("link"));  // a symbolic link is no stored file
  // Removing a name that does not exist is reported as a failure, not passed over as already done.
  EXPECT_FALSE(storage_->remove("missing.mp4"));
  EXPECT_FALSE(storage_->begin_upload("../escape"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "outside.txt"));
  EXPECT_TRUE(storage_->remove("a.mp4"));
  // The refused entries are still in place: remove must not have deleted the link itself either.
  EXPECT_THAT(names_on_disk(), ::testing::ElementsAre("link", "sub"));
}

}  // namespace
}  // namespace velmora::devsim
