#include "snapshot/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "commands/registry.hpp"
#include "common/app_paths.hpp"
#include "support/hosts.hpp"
#include "support/scratch_dir.hpp"
#include "support/snapshot_entry.hpp"
#include "support/test_data.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::NullHost;
using test_support::read_test_data;
using test_support::ScratchDir;

// Runs a command through the same table the window and velmoractl use.
class SnapshotCommands : public ::testing::Test {
 protected:
  CommandOutcome invoke(std::string_view command, std::string_view args) {
    auto parsed = arguments_from_text(args);
    EXPECT_TRUE(parsed.ok()) << args;
    std::promise<CommandOutcome> answer;
    table_.dispatch(command, *parsed, [&](CommandOutcome o) { answer.set_value(std::move(o)); });
    return answer.get_future().get();
  }
  std::string failure_of(std::string_view command, std::string_view args) {
    auto outcome = invoke(command, args);
    return outcome ? "<success>" : outcome.error();
  }
  fs::path snapshots() const { return dir_.path() / "snapshots"; }
  std::size_t files_written() const {
    if (!fs::exists(snapshots())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(snapshots()), fs::directory_iterator()));
  }
  void write_snapshot_file(const std::string& name, std::string_view text) {
    fs::create_directories(snapshots());
    std::ofstream(snapshots() / name, std::ios::binary) << text;
  }

  ScratchDir dir_;
  NullHost host_{dir_.path()};
  CommandTable table_{host_};
  void SetUp() override { register_snapshot_commands(table_); }
};

constexpr std::string_view kDevice =
    R"({"ip":"192.168.1.21","row":1,"col":2,"blend_pct":15,"enable_feather":true,"show_red_zone":false,)"
    R"("color_r":1,"color_g":1,"color_b":1,"brightness":1,"gamma":2.2})";

TEST_F(SnapshotCommands, SaveThenLoadRoundTrips) {
  auto saved = invoke("save_snapshot", R"({"groupId":3,"matrixRows":1,"matrixCols":2,"devices":[)" +
                                           std::string(kDevice) +
                                           R"(,["10.0.0.2",1,1,20,false,true,0.5,1,1,1.5,2]]})");
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string text = *saved->get_if<std::string>();
  ASSERT_TRUE(text.starts_with("快照已保存：snapshot_")) << text;
  const std::string name = text.substr(std::string("快照已保存：").size());
  EXPECT_TRUE(fs::is_regular_file(snapshots() / name));
  EXPECT_EQ(files_written(), 1u);  // no temporary file left behind

  auto loaded = invoke("load_snapshot", R"({"filename":")" + name + R"("})");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  std::string compact = json::write_compact(*loaded);
  EXPECT_TRUE(compact.starts_with(R"({"version":"1.0","timestamp":")")) << compact;
  EXPECT_NE(
      compact.find(
          R"("group_id":3,"matrix_rows":1,"matrix_cols":2,"devices":[{"ip":"192.168.1.21","row":1,"col":2,)"
          R"("blend_pct":15,"enable_feather":true,"show_red_zone":false,"color_r":1.0,"color_g":1.0,)"
          R"("color_b":1.0,"brightness":1.0,"gamma":2.2},{"ip":"10.0.0.2","row":1,"col":1,"blend_pct":20,)"
          R"("enable_feather":false,"show_red_zone":true,"color_r":0.5,"color_g":1.0,"color_b":1.0,)"
          R"("brightness":1.5,"gamma":2.0}]})"),
      std::string::npos)
      << compact;
}

// "captured" is written after the devices and handed back by load_snapshot; a save without it
// (or with null) writes the six members only, as the page's save always did.
TEST_F(SnapshotCommands, SaveRecordsTheCapturedMembersOnlyWhenGiven) {
  const std::string head =
      R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[)" + std::string(kDevice) + "]";
  struct Case {
    std::string args;
    std::string file_tail;    // the end of the written file
    std::string answer_tail;  // the end of load_snapshot's answer
  };
  const Case cases[] = {
      {head + R"(,"captured":["ip","row","col","blend_pct","gamma"]})",
       "    }\n  ],\n  \"captured\": [\n    \"ip\",\n    \"row\",\n    \"col\",\n    "
       "\"blend_pct\",\n    \"gamma\"\n  ]\n}",
       R"("gamma":2.2}],"captured":["ip","row","col","blend_pct","gamma"]})"},
      {head + R"(,"captured":[]})", "    }\n  ],\n  \"captured\": []\n}",
       R"("gamma":2.2}],"captured":[]})"},
      {head + R"(,"captured":null})", "      \"gamma\": 2.2\n    }\n  ]\n}", R"("gamma":2.2}]})"},
      {head + "}", "      \"gamma\": 2.2\n    }\n  ]\n}", R"("gamma":2.2}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto saved = invoke("save_snapshot", c.args);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const auto name = saved->get_if<std::string>()->substr(std::string("快照已保存：").size());
    std::ifstream in(snapshots() / name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with(c.file_tail)) << text;
    auto loaded = invoke("load_snapshot", R"({"filename":")" + name + R"("})");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(json::write_compact(*loaded).ends_with(c.answer_tail))
        << json::write_compact(*loaded);
    fs::remove(snapshots() / name);  // saves within one second would take the next name
  }
}

std::string saved_name(const CommandOutcome& saved) {
  const std::string* text = saved ? saved->get_if<std::string>() : nullptr;
  if (text == nullptr || !text->starts_with("快照已保存：")) return "";
  return text->substr(std::string("快照已保存：").size());
}

std::string group_saved_in(const fs::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = text.find("\"group_id\": ");
  return at == std::string::npos ? "" : text.substr(at + 12, text.find(',', at) - at - 12);
}

// Two saves within one second: the second gets "_2", both files stay, each answer names its own.
TEST_F(SnapshotCommands, SavesInTheSameSecondNeverReplaceEachOther) {
  std::string first, second;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(snapshots());
    first = saved_name(
        invoke("save_snapshot", R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[]})"));
    second = saved_name(
        invoke("save_snapshot", R"({"groupId":2,"matrixRows":1,"matrixCols":1,"devices":[]})"));
    // Both in one second unless a second boundary fell between them; then try again.
    if (first.substr(0, 24) == second.substr(0, 24)) break;
  }
  ASSERT_EQ(first.size(), std::string("snapshot_20240501_083015.json").size()) << first;
  EXPECT_EQ(second, first.substr(0, 24) + "_2.json");
  EXPECT_EQ(files_written(), 2u);
  EXPECT_EQ(group_saved_in(snapshots() / first), "1");
  EXPECT_EQ(group_saved_in(snapshots() / second), "2");
}

// Eight saves at once through the table (the service runs requests side by side): eight files,
// eight different names, each holding its own group.
TEST_F(SnapshotCommands, ConcurrentSavesEachKeepTheirFile) {
  constexpr int kSaves = 8;
  std::vector<std::future<CommandOutcome>> answers;
  for (int group = 1; group <= kSaves; ++group)
    answers.push_back(std::async(std::launch::async, [this, group] {
      return invoke("save_snapshot", R"({"groupId":)" + std::to_string(group) +
                                         R"(,"matrixRows":1,"matrixCols":1,"devices":[]})");
    }));
  std::set<std::string> names;
  std::set<std::string> groups;
  for (auto& answer : answers) {
    const std::string name = saved_name(answer.get());
    ASSERT_FALSE(name.empty());
    names.insert(name);
    groups.insert(group_saved_in(snapshots() / name));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kSaves));
  EXPECT_EQ(groups.size(), static_cast<std::size_t>(kSaves));
  EXPECT_EQ(files_written(), static_cast<std::size_t>(kSaves));
}

TEST(SnapshotFile, PrettyFormatIsExact) {
  snapshot::SnapshotConfig config{"1.0", "2024-05-01T08:30:15+00:00", -1, 2, 3, {}};
  EXPECT_EQ(json::write_pretty(snapshot::to_json(config)),
            "{\n  \"version\": \"1.0\",\n  \"timestamp\": \"2024-05-01T08:30:15+00:00\",\n  "
            "\"group_id\": -1,\n"
            "  \"matrix_rows\": 2,\n  \"matrix_cols\": 3,\n  \"devices\": []\n}");
  config.devices.push_back(
      test_support::snapshot_entry("a\"b\n", 1, 2, 3, true, false, 1.0f, 0.5f, 2.2f, 1.0f, 2.2f));
  std::string text = json::write_pretty(snapshot::to_json(config));
  EXPECT_NE(text.find("  \"devices\": [\n    {\n      \"ip\": \"a\\\"b\\n\",\n      \"row\": 1,"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("      \"gamma\": 2.2\n    }\n  ]\n}")) << text;
}

TEST(SnapshotFile, TimestampsAndNames) {
  using namespace std::chrono;
  const auto base = snapshot::Clock::time_point(sys_days(2024y / 5 / 1)) + 8h + 30min + 15s;
  struct Case {
    snapshot::Clock::duration fraction;
    std::string expected;
  };
  const Case cases[] = {
      {0ns, "2024-05-01T08:30:15+00:00"},
      {123ms, "2024-05-01T08:30:15.123+00:00"},
      {123456us, "2024-05-01T08:30:15.123456+00:00"},
      {duration_cast<snapshot::Clock::duration>(123456789ns),
       "2024-05-01T08:30:15.123456789+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(snapshot::rfc3339_utc(base + c.fraction), c.expected);
  EXPECT_EQ(snapshot::file_name_for(base + 999ms), "snapshot_20240501_083015.json");
}

TEST_F(SnapshotCommands, BadArgumentsWriteNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  std::string no_gamma(kDevice);
  no_gamma.erase(no_gamma.find(R"(,"gamma":2.2)"), 12);
  const Case cases[] = {
      {R"({"matrixRows":1,"matrixCols":1,"devices":[]})",
       "invalid args `groupId` for command `save_snapshot`: command save_snapshot missing required "
       "key groupId"},
      {R"({"groupId":null,"matrixRows":1,"matrixCols":1,"devices":[]})",
       "invalid args `groupId` for command `save_snapshot`: invalid type: null, expected i32"},
      {R"({"groupId":1,"matrixRows":"2","matrixCols":1,"devices":[]})",
       R"(invalid args `matrixRows` for command `save_snapshot`: invalid type: string "2", expected i32)"},
      {R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[)" + no_gamma + "]}",
       "invalid args `devices` for command `save_snapshot`: missing field `gamma`"},
      {R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[["1.2.3.4",2.5,1,1,true,true,1,1,1,1,1]]})",
       "invalid args `devices` for command `save_snapshot`: invalid type: floating point `2.5`, "
       "expected i32"},
      {R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":{}})",
       "invalid args `devices` for command `save_snapshot`: invalid type: map, expected a "
       "sequence"},
      {R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[],"captured":["ip","colour"]})",
       "invalid args `captured` for command `save_snapshot`: unknown variant `colour`, expected "
       "one of `ip`, `row`, `col`, `blend_pct`, `enable_feather`, `show_red_zone`, `color_r`, "
       "`color_g`, `color_b`, `brightness`, `gamma`"},
      {R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[],"captured":"gamma"})",
       R"(invalid args `captured` for command `save_snapshot`: invalid type: string "gamma", )"
       "expected a sequence"},
      {R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[],"captured":[true]})",
       "invalid args `captured` for command `save_snapshot`: invalid type: boolean `true`, "
       "expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of("save_snapshot", c.args), c.error) << c.args;
  EXPECT_EQ(files_written(), 0u);
}

TEST_F(SnapshotCommands, ExtraMembersAreIgnoredAndWholeGammaKeepsFraction) {
  std::string device(kDevice);
  device.replace(device.find("2.2}"), 4, R"(2,"note":"<b>x</b>"})");
  auto saved = invoke(
      "save_snapshot",
      R"({"groupId":1,"matrixRows":1,"matrixCols":1,"prefix":"x","devices":[)" + device + "]}");
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto name = saved->get_if<std::string>()->substr(std::string("快照已保存：").size());
  std::ifstream in(snapshots() / name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"gamma\": 2.0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("note"), std::string::npos);
}

TEST_F(SnapshotCommands, LoadRefusesAnythingButPlainNamesInItsFolder) {
  write_snapshot_file("valid.json", read_test_data("snapshots/other_version.json"));
  fs::create_directories(dir_.path() / "outside");
  std::ofstream(dir_.path() / "outside" / "valid.json") << "{}";
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../snapshots/valid.json", "/etc/passwd", "a/b",
                                "missing.json", std::string("valid.json\0x", 12)}) {
    std::string args = json::write_compact(json::Record{{"filename", name}});
    EXPECT_EQ(failure_of("load_snapshot", args), "快照文件不存在：" + name) << name;
  }
  // Any version text is returned as it is.
  auto loaded = invoke("load_snapshot", R"({"filename":"valid.json"})");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(json::write_compact(*loaded).starts_with(R"({"version":"9",)"));
}

TEST_F(SnapshotCommands, UnreadableOrInvalidFilesGiveTheirMessage) {
  const auto fixture = [](const std::string& name) { return read_test_data("snapshots/" + name); };
  struct Case {
    std::string name;
    std::string content;
    std::string outcome;
  };
  const Case cases[] = {
      {"precise.json", fixture("precise_gamma.json"), "ok:\"gamma\":2.1234567}"},
      {"trailing.json", fixture("trailing.json"),
       "解析失败：trailing characters at line 2 column 1"},
      {"duplicate.json", fixture("duplicate.json"),
       "解析失败：duplicate field `version` at line 2 column 13"},
      {"missing.json", fixture("missing.json"),
       "解析失败：missing field `timestamp` at line 1 column 17"},
      {"half.json", fixture("half.json"),
       "解析失败：EOF while parsing a value at line 1 column 25"},
      {"latin1.json", fixture("latin1.json"), "读取文件失败：stream did not contain valid UTF-8"},
      {"empty.json", fixture("empty.json"),
       "解析失败：EOF while parsing a value at line 1 column 0"},
      {"deep.json", std::string(100000, '['),
       "解析失败：recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    write_snapshot_file(c.name, c.content);
    auto outcome = invoke("load_snapshot", R"({"filename":")" + c.name + R"("})");
    std::string seen = outcome ? "ok:" + json::write_compact(*outcome) : outcome.error();
    if (c.outcome.starts_with("ok:"))
      EXPECT_TRUE(seen.ends_with(c.outcome.substr(3) + "]}")) << seen;
    else
      EXPECT_EQ(seen, c.outcome) << c.name;
  }
  fs::create_directories(snapshots() / "folder.json");
  EXPECT_EQ(failure_of("load_snapshot", R"({"filename":"folder.json"})"),
            "读取文件失败：Is a directory (os error 21)");
  // A FIFO must not hang the console.
  ASSERT_EQ(mkfifo((snapshots() / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(failure_of("load_snapshot", R"({"filename":"pipe.json"})"),
            "读取文件失败：not a regular file");
}

TEST(SnapshotDirectories, FailuresNameTheStep) {
  ScratchDir dir;
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    Outcome<fs::path> data_dir;
    std::string error;
  };
  const Case cases[] = {
      {fail("unknown path"), "获取数据目录失败：unknown path"},
      {dir.path() / "file" / "app", "创建目录失败：Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    NullHost host(c.data_dir);
    CommandTable table(host);
    register_snapshot_commands(table);
    auto args = arguments_from_text(R"({"groupId":1,"matrixRows":1,"matrixCols":1,"devices":[]})");
    std::string seen;
    table.dispatch("save_snapshot", *args,
                   [&](CommandOutcome o) { seen = o ? "<success>" : o.error(); });
    EXPECT_EQ(seen, c.error);
  }
}

TEST(AppPaths, DataDirectoryRule) {
  struct Case {
    Environment env;
    std::string expected;
  };
  const Case cases[] = {
      {{.xdg_data_home = "/x/data", .home = "/home/op"}, "/x/data/com.velmora.console"},
      {{.xdg_data_home = "relative", .home = "/home/op"},
       "/home/op/.local/share/com.velmora.console"},
      {{.home = "", .passwd_home = "/var/op"}, "/var/op/.local/share/com.velmora.console"},
      {{}, "unknown path"},
  };
  for (const Case& c : cases) {
    auto dir = data_directory(c.env);
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.expected);
  }
}

TEST(AppPaths, ResourceDirectoryRule) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "bin");
  const fs::path exe = dir.path() / "bin" / "velmora-console";
  EXPECT_EQ(resource_directory(exe, {}), "/usr/lib/VelmoraConsole");
  EXPECT_EQ(resource_directory(exe, {.app_dir = "/tmp/.mount"}),
            "/tmp/.mount/usr/lib/VelmoraConsole");
  fs::create_directories(dir.path() / "lib" / "VelmoraConsole");
  EXPECT_EQ(fs::weakly_canonical(resource_directory(exe, {.app_dir = "/tmp/.mount"})),
            dir.path() / "lib" / "VelmoraConsole");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

using test_support::NullHost;
using test_support::ScratchDir;

class NamedSnapshots : public ::testing::Test {
 protected:
  CommandOutcome invoke(std::string_view command, const std::string& args) {
    auto parsed = arguments_from_text(args);
    EXPECT_TRUE(parsed.ok()) << args;
    std::promise<CommandOutcome> answer;
    table_.dispatch(command, *parsed, [&](CommandOutcome o) { answer.set_value(std::move(o)); });
    return answer.get_future().get();
  }
  CommandOutcome save(const std::string& name_member, std::int32_t group = 1) {
    return invoke("save_snapshot", R"({"groupId":)" + std::to_string(group) +
                                       R"(,"matrixRows":1,"matrixCols":1,"devices":[)" +
                                       std::string(kDevice) + "]" + name_member + "}");
  }

  ScratchDir dir_;
  NullHost host_{dir_.path()};
  CommandTable table_{host_};
  void SetUp() override { register_snapshot_commands(table_); }
};

TEST_F(NamedSnapshots, NamesFollowTheRules) {
  const std::string sixty_four(64, 'a');
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"演出 A-1_v2.0", true},
      {"Show", true},
      {sixty_four, true},
      {sixty_four + "a", false},
      {"组一" + std::string(62, 'x'), true},
      {std::string(64, 'b') + ".json", true},
      {"a/b", false},
      {"..", false},
      {".hidden", false},
      {"", false},
      {"tab\there", false},
      {"quote\"s", false},
      {"emoji😀", false},
      {"trailing ", false},
      {"Café", true},
  };
  for (const auto& c : cases) {
    auto saved = save(R"(,"name":)" + json::quote(c.name));
    EXPECT_EQ(saved.ok(), c.accepted) << c.name << ": " << (saved ? "saved" : saved.error());
    if (!saved) {
      EXPECT_EQ(saved.kind(), FailureKind::invalid_argument) << c.name;
      EXPECT_TRUE(saved.error().starts_with("快照名称无效：")) << saved.error();
      continue;
    }
    const std::string file = c.name.ends_with(".json") ? c.name : c.name + ".json";
    EXPECT_EQ(*saved->get_if<std::string>(), "快照已保存：" + file);
    EXPECT_TRUE(fs::is_regular_file(snapshot::folder(dir_.path()) / file)) << file;
  }
}

TEST_F(NamedSnapshots, AnExistingNameIsReplacedOnlyWhenAsked) {
  ASSERT_TRUE(save(R"(,"name":"演出")", 1).ok());
  auto again = save(R"(,"name":"演出")", 2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "快照已存在：演出.json");
  auto replaced = save(R"(,"name":"演出","replace":true)", 2);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  for (const char* filename : {"演出", "演出.json"}) {
    auto loaded = invoke("load_snapshot", std::string(R"({"filename":")") + filename + R"("})");
    ASSERT_TRUE(loaded.ok()) << filename << ": " << loaded.error();
    EXPECT_EQ(*json::member(*loaded, "group_id"), json::Value(2)) << filename;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(snapshot::folder(dir_.path())),
                          fs::directory_iterator()),
            1);
  auto missing = invoke("load_snapshot", R"({"filename":"别的"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "快照文件不存在：别的");
  // Unnamed saves keep their names.
  auto unnamed = save("");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_TRUE(unnamed->get_if<std::string>()->starts_with("快照已保存：snapshot_"));
}

TEST(SnapshotFile, ADeviceEntryKeepsItsOwnCapturedList) {
  auto parsed = json::parse(
      R"({"version":"1.0","timestamp":"t","group_id":1,"matrix_rows":1,"matrix_cols":2,"devices":[)"
      R"({"ip":"a","row":1,"col":1,"blend_pct":20,"enable_feather":true,"show_red_zone":false,)"
      R"("color_r":1,"color_g":1,"color_b":1,"brightness":0.5,"gamma":2.2,"captured":["ip","brightness"]},)"
      R"(["b",1,2,20,true,false,1,1,1,1,2.2]],"captured":["ip","gamma"]})");
  ASSERT_TRUE(parsed.ok());
  auto config = snapshot::decode_snapshot(*parsed);
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_TRUE(config->devices[0].captured.has_value());
  EXPECT_TRUE(config->holds(config->devices[0], "brightness"));
  EXPECT_FALSE(config->holds(config->devices[0], "gamma"));
  EXPECT_FALSE(config->devices[1].captured.has_value());
  EXPECT_TRUE(config->holds(config->devices[1], "gamma"));
  EXPECT_FALSE(config->holds(config->devices[1], "brightness"));
  auto back = snapshot::parse_snapshot_text(json::write_pretty(snapshot::to_json(*config)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *config);
}

}  // namespace
}  // namespace velmora
