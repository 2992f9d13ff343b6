// SPDX-License-Identifier: MIT
// list_snapshots, import_snapshot and the argument rules of apply_snapshot, through the command
// table the window and velmoractl use. Applying to devices is in apply_snapshot_loopback_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "snapshot/snapshot.hpp"
#include "support/hosts.hpp"
#include "support/scratch_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::NullHost;
using test_support::ScratchDir;

// "ok:" and the compact success value, or the failure text.
std::string answer(CommandTable& table, std::string_view command, std::string_view args) {
  // The argument text goes through the command table's own parser first, so a typo in a test's
  // JSON shows up as "bad test arguments" and is not mistaken for a refusal by the command.
  auto parsed = arguments_from_text(args);
  if (!parsed) return "bad test arguments: " + parsed.error();
  // submit hands the outcome to a callback, perhaps from another thread for a background command.
  // Waiting on the future turns that into a plain call, and keeps the promise captured by
  // reference alive until the outcome has arrived.
  std::promise<CommandOutcome> promise;
  table.engine().submit(Face::local, command, *parsed,
                        [&](CommandOutcome o) { promise.set_value(std::move(o)); });
  auto outcome = promise.get_future().get();
  return outcome ? "ok:" + json::write_compact(*outcome) : outcome.error();
}

// The result includes the surrounding quotes and any escapes, so callers splice it straight after
// "path": without adding their own.
std::string quoted(const fs::path& path) {
  return json::quote(path.string());
}

constexpr std::string_view kDevice =
    R"({"ip":"10.0.0.1","row":1,"col":2,"blend_pct":15,"enable_feather":true,)"
    R"("show_red_zone":false,"color_r":1,"color_g":0.5,"color_b":1,"brightness":1,"gamma":2.2})";

// Builds a whole snapshot with the same device entry repeated; zero devices gives an empty array.
// The timestamp goes in unescaped, so it must not contain quotes or backslashes. The text has to
// end in the closing brace of the outer object, because other tests add a member just before that
// last character.
std::string snapshot_text(std::string_view timestamp, int group, int devices) {
  std::string list;
  for (int i = 0; i < devices; ++i) list += (i == 0 ? "" : ",") + std::string(kDevice);
  return R"({"version":"1.0","timestamp":")" + std::string(timestamp) + R"(","group_id":)" +
         std::to_string(group) + R"(,"matrix_rows":1,"matrix_cols":2,"devices":[)" + list + "]}";
}

class SnapshotWorkflowCommands : public ::testing::Test {
 protected:
  // The snapshots folder is made here because write opens a file without creating its parent
  // folder.
  void SetUp() override {
    register_all_commands(table_);
    fs::create_directories(snapshots());
  }
  fs::path snapshots() const { return dir_.path() / "snapshots"; }
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next command reads them.
  void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string call(std::string_view command, std::string_view args) {
    return answer(table_, command, args);
  }

  // The order of these three members matters: the host is built from the directory's path and the
  // table from the host, and destruction runs the other way round.
  ScratchDir dir_;
  NullHost host_{dir_.path()};
  CommandTable table_{host_};
};

TEST_F(SnapshotWorkflowCommands, ListSnapshotsNewestFirstWithoutUnreadableFiles) {
  EXPECT_EQ(call("list_snapshots", "{}"), "ok:[]");
  write(snapshots() / "snapshot_20240501_083015.json",
        snapshot_text("2024-05-01T08:30:15+00:00", 3, 2));
  write(snapshots() / "snapshot_20240601_000000.json",
        snapshot_text("2024-06-01T00:00:00.25+00:00", -1, 0));
  // Cut off in the middle of a key, so it cannot be parsed; the list leaves it out and still
  // succeeds.
  write(snapshots() / "half.json", R"({"version":"1.0","timesta)");
  // The content is a valid snapshot with the newest timestamp of all, so it would head the list if
  // the .txt extension did not exclude it.
  write(snapshots() / "notes.txt", snapshot_text("2030-01-01T00:00:00+00:00", 9, 1));
  EXPECT_EQ(call("list_snapshots", R"({"ignored":1})"),
            R"(ok:[{"filename":"snapshot_20240601_000000.json","groupId":-1,)"
            R"("timestamp":"2024-06-01T00:00:00.25+00:00","devices":0},)"
            R"({"filename":"snapshot_20240501_083015.json","groupId":3,)"
            R"("timestamp":"2024-05-01T08:30:15+00:00","devices":2}])");

  // This host fails to give a data directory, and its reason must appear after the command's own
  // prefix. answer is called directly because call is tied to the fixture's table.
  NullHost nowhere(fail("unknown path"));
  CommandTable table(nowhere);
  register_all_commands(table);
  EXPECT_EQ(answer(table, "list_snapshots", "{}"), "获取数据目录失败：unknown path");
}

TEST_F(SnapshotWorkflowCommands, ImportReadsAnyPathLikeLoad) {
  const fs::path elsewhere = dir_.path() / "other place";
  fs::create_directories(elsewhere);
  const std::string good = snapshot_text("2024-05-01T08:30:15+00:00", 3, 1);
  write(elsewhere / "backup.json", good);
  // The expected answer is made by the parser and writer themselves, so the test asks for the
  // parsed record, not for the file's bytes: a 1 in a float member, for example, comes back as
  // 1.0.
  auto parsed = snapshot::parse_snapshot_text(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(call("import_snapshot", R"({"path":)" + quoted(elsewhere / "backup.json") + "}"),
            "ok:" + json::write_compact(snapshot::to_json(*parsed)));

  // Every bad file gets the text `load_snapshot` gives for it, and the same file under the
  // snapshots folder loads with that same text.
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"half.json", R"({"version":"1.0","timesta)",
       "解析失败：EOF while parsing a value at line 1 column 25"},
      {"not-a-snapshot.json", R"({"hello":"world"})",
       "解析失败：missing field `version` at line 1 column 17"},
      {"latin1.json", "{\"version\":\"\xE9\"}", "读取文件失败：stream did not contain valid UTF-8"},
      {"deep.json", std::string(100000, '['),
       "解析失败：recursion limit exceeded at line 1 column 129"},
      {"trailing.json", good + "\n{}", "解析失败：trailing characters at line 2 column 1"},
  };
  for (const Case& c : cases) {
    write(elsewhere / c.name, c.content);
    // load_snapshot takes a file name inside the snapshots folder while import_snapshot takes a
    // path, so the same bytes are needed in both places.
    write(snapshots() / c.name, c.content);
    EXPECT_EQ(call("import_snapshot", R"({"path":)" + quoted(elsewhere / c.name) + "}"), c.error)
        << c.name;
    EXPECT_EQ(call("load_snapshot", R"({"filename":")" + c.name + R"("})"), c.error) << c.name;
  }
}

// "captured" comes back from import_snapshot and load_snapshot, and apply_snapshot honours it in
// the record it is given: a dry run lists only the group, the matrix and the captured members.
TEST_F(SnapshotWorkflowCommands, TheCapturedListTravelsFromTheFileToTheApply) {
  std::string text = snapshot_text("2024-05-01T08:30:15+00:00", 3, 1);
  // Position size() - 1 is just before the final brace, which makes "captured" the last member of
  // the outer object.
  text.insert(text.size() - 1, R"(,"captured":["ip","col","gamma"])");
  write(snapshots() / "captured.json", text);
  const std::string record = R"({"version":"1.0","timestamp":"2024-05-01T08:30:15+00:00",)"
                             R"("group_id":3,"matrix_rows":1,"matrix_cols":2,"devices":[)"
                             R"({"ip":"10.0.0.1","row":1,"col":2,"blend_pct":15,)"
                             R"("enable_feather":true,"show_red_zone":false,"color_r":1.0,)"
                             R"("color_g":0.5,"color_b":1.0,"brightness":1.0,"gamma":2.2}],)"
                             R"("captured":["ip","col","gamma"]})";
  EXPECT_EQ(call("load_snapshot", R"({"filename":"captured.json"})"), "ok:" + record);
  EXPECT_EQ(call("import_snapshot", R"({"path":)" + quoted(snapshots() / "captured.json") + "}"),
            "ok:" + record);
  // Of the entry's eleven members three are captured. "ip" only addresses the device, "col" and
  // "gamma" become one command each, and the other eight send nothing. The group and matrix
  // commands come first and do not depend on the list.
  EXPECT_EQ(call("apply_snapshot", R"({"snapshot":)" + record + R"(,"dryRun":true})"),
            R"(ok:[{"ip":"10.0.0.1","commands":[)"
            R"("{\"cmd\":\"SET_GROUP_ID\",\"groupId\":3}",)"
            R"("{\"cmd\":\"SET_MATRIX_ROWS\",\"rows\":1}",)"
            R"("{\"cmd\":\"SET_MATRIX_COLS\",\"cols\":2}",)"
            R"("{\"cmd\":\"SET_SELF_COL\",\"col\":2}",)"
            R"("{\"cmd\":\"SET_GAMMA\",\"gamma\":2.2}"],"unread":[],"result":"ok"}])");
}

// A dry run names, per device, the commands whose value was never read from a device: those
// of settings no scan reports, and every one of the entry's own when the snapshot does not say
// what was read. Group and matrix are the snapshot's own and never named.
TEST_F(SnapshotWorkflowCommands, ADryRunNamesTheSettingsSentWithoutHavingBeenRead) {
  // The entry is left without its closing brace so that a case can either close it or first add a
  // "captured" list of its own.
  const std::string entry = R"({"ip":"10.0.0.1","row":1,"col":2,"blend_pct":15,)"
                            R"("enable_feather":true,"show_red_zone":false,"color_r":1.0,)"
                            R"("color_g":0.5,"color_b":1.0,"brightness":0.8,"gamma":2.2)";
  const std::string head = R"({"version":"1.0","timestamp":"2024-05-01T08:30:15+00:00",)"
                           R"("group_id":3,"matrix_rows":1,"matrix_cols":2,"devices":[)";
  struct Case {
    const char* name;
    std::string snapshot;
    std::string unread;
  };
  // Without a list, all ten settings of the entry are sent and named. In the second case blend_pct
  // is the one setting sent, and a scan reports it, so nothing is named. In the third the entry's
  // own list wins over the snapshot's, which holds just "ip": brightness is sent, and is named
  // because scans do not report it.
  const Case cases[] = {
      {"no captured list: nothing says what was read", head + entry + "}]}",
       R"(["SET_SELF_ROW","SET_SELF_COL","SET_BLEND_PCT","SET_ENABLE_FEATHER",)"
       R"("SET_SHOW_RED_ZONE","SET_COLOR_R","SET_COLOR_G","SET_COLOR_B","SET_BRIGHTNESS",)"
       R"("SET_GAMMA"])"},
      {"captured scanned members only", head + entry + R"(}],"captured":["ip","blend_pct"]})",
       "[]"},
      {"an entry's own list with a sent brightness",
       head + entry + R"(,"captured":["ip","row","col","brightness"]}],"captured":["ip"]})",
       R"(["SET_BRIGHTNESS"])"},
  };
  for (const auto& c : cases) {
    const std::string answer =
        call("apply_snapshot", R"({"snapshot":)" + c.snapshot + R"(,"dryRun":true})");
    const auto at = answer.find(R"("unread":)");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << answer;
    // The key with its quotes and colon is 9 characters long, so the slice starts at the array's
    // bracket and stops before the comma ahead of "result".
    EXPECT_EQ(answer.substr(at + 9, answer.find(",\"result\"", at) - at - 9), c.unread) << c.name;
  }
}

TEST_F(SnapshotWorkflowCommands, ImportRefusesWhatIsNotARegularFileOrTooBig) {
  const fs::path pipe = dir_.path() / "pipe.json";
  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does, so
  // the command has to recognise the file type without waiting.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The inner braces close the stream, so the file exists with its one byte before it is resized.
  const fs::path huge = dir_.path() / "huge.json";
  { std::ofstream(huge) << "{"; }
  fs::resize_file(huge, 65 * 1024 * 1024);  // sparse: costs no disk
  const fs::path missing = dir_.path() / "missing.json";
  struct Case {
    std::string path;
    std::string error;
  };
  // /dev/zero never ends, so it must be refused by its type and not by reading up to a size limit.
  // A missing file has its own message, which repeats the path.
  const Case cases[] = {
      {pipe.string(), "读取文件失败：not a regular file"},  // and it must not hang
      {"/dev/zero", "读取文件失败：not a regular file"},
      {huge.string(), "读取文件失败：File too large (os error 27)"},
      {dir_.path().string(), "读取文件失败：Is a directory (os error 21)"},
      {missing.string(), "快照文件不存在：" + missing.string()},
      {"", "快照文件不存在："},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call("import_snapshot", R"({"path":)" + json::quote(c.path) + "}"), c.error)
        << c.path;
}

TEST_F(SnapshotWorkflowCommands, ArgumentErrorsComeFromTheBridge) {
  const std::string good = snapshot_text("t", 1, 1);
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // Every case spoils a single thing. The snapshot in the dryRun cases is complete, so the error
  // must name dryRun. The "captured" case drops the final brace of the good text and adds the
  // member and a new brace. The last case shows that apply_snapshot wants the record itself, not a
  // file name, and is refused even though dryRun is false.
  const Case cases[] = {
      {"import_snapshot", "{}",
       "invalid args `path` for command `import_snapshot`: command import_snapshot missing "
       "required key path"},
      {"import_snapshot", R"({"path":7})",
       "invalid args `path` for command `import_snapshot`: invalid type: integer `7`, expected a "
       "string"},
      {"apply_snapshot", R"({"dryRun":true})",
       "invalid args `snapshot` for command `apply_snapshot`: command apply_snapshot missing "
       "required key snapshot"},
      {"apply_snapshot", R"({"snapshot":)" + good + "}",
       "invalid args `dryRun` for command `apply_snapshot`: command apply_snapshot missing "
       "required key dryRun"},
      {"apply_snapshot", R"({"snapshot":)" + good + R"(,"dryRun":"yes"})",
       "invalid args `dryRun` for command `apply_snapshot`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"apply_snapshot", R"({"snapshot":{"version":"1.0"},"dryRun":true})",
       "invalid args `snapshot` for command `apply_snapshot`: missing field `timestamp`"},
      {"apply_snapshot",
       R"({"snapshot":)" + good.substr(0, good.size() - 1) +
           R"(,"captured":"gamma"},"dryRun":true})",
       "invalid args `snapshot` for command `apply_snapshot`: invalid type: string \"gamma\", "
       "expected a sequence"},
      {"apply_snapshot", R"({"snapshot":"snapshot_20240501_083015.json","dryRun":false})",
       "invalid args `snapshot` for command `apply_snapshot`: invalid type: string "
       "\"snapshot_20240501_083015.json\", expected struct SnapshotConfig"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), c.error) << c.args;
}

TEST_F(SnapshotWorkflowCommands, TheNewCommandsAreInTheTable) {
  const Command* list = table_.find("list_snapshots");
  const Command* import = table_.find("import_snapshot");
  const Command* apply = table_.find("apply_snapshot");
  // These are fatal checks because the pointers are dereferenced below.
  ASSERT_NE(list, nullptr);
  ASSERT_NE(import, nullptr);
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(list->run, Run::inline_call);
  EXPECT_EQ(import->run, Run::inline_call);
  EXPECT_EQ(apply->run, Run::background);
  // Vectors compare in order, so swapping the two keys fails as well as renaming one.
  EXPECT_EQ(apply->keys, (std::vector<std::string>{"snapshot", "dryRun"}));
  EXPECT_EQ(import->keys, std::vector<std::string>{"path"});
}

}  // namespace
}  // namespace velmora
