// SPDX-License-Identifier: MIT
// Every snapshot file under tests/data/snapshots read through the snapshot reader: the files as
// the console wrote them, the other shapes the reader accepts, and the broken ones with the exact
// message the operator sees. A fixture without a row here (or a row without its file) fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "snapshot/snapshot.hpp"
#include "support/snapshot_entry.hpp"
#include "support/test_data.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using snapshot::DeviceSnapshot;
using snapshot::SnapshotConfig;
using test_support::read_test_data;
using test_support::snapshot_entry;
using test_support::test_data;

// Numbers in a snapshot file are read as doubles and kept in single precision.
constexpr float f32(double value) {
  return static_cast<float>(value);
}

struct Fixture {
  std::string file;
  std::variant<SnapshotConfig, std::string> expected;  // the decoded snapshot, or the message
  bool written_by_console = false;  // writing the decoded snapshot gives the file's bytes back
};

std::vector<Fixture> fixtures() {
  const DeviceSnapshot first = snapshot_entry("192.168.1.21", 1, 1, 15, true, false, f32(1.0),
                                              f32(0.5), f32(1.0), f32(1.25), f32(2.2));
  const DeviceSnapshot second = snapshot_entry("192.168.1.22", 1, 2, 20, false, true, f32(0.75),
                                               f32(1.0), f32(0.9), f32(1.0), f32(2.0));
  const DeviceSnapshot all_on = snapshot_entry("a", 1, 1, 1, true, true, 1, 1, 1, 1, f32(2.2));
  const DeviceSnapshot scanned_first =
      snapshot_entry("10.77.0.11", 1, 1, 20, true, false, 1, 1, 1, 1, f32(1.8));
  const DeviceSnapshot scanned_second =
      snapshot_entry("10.77.0.12", 1, 2, 20, true, false, 1, 1, 1, 1, f32(2.2));
  auto with_captured = [](SnapshotConfig config, std::vector<std::string> captured) {
    config.captured = std::move(captured);
    return config;
  };
  return {
      {"console_v1.0.json",
       SnapshotConfig{"1.0", "2024-05-01T08:30:15.123+00:00", 3, 1, 2, {first, second}}, true},
      {"console_v1.0_no_devices.json",
       SnapshotConfig{"1.0", "2024-06-01T00:00:00+00:00", -1, 2, 3, {}}, true},
      {"devices_as_arrays.json", SnapshotConfig{"1.0",
                                                "2024-05-01T08:30:15+00:00",
                                                1,
                                                1,
                                                1,
                                                {snapshot_entry("10.0.0.2", 1, 1, 20, false, true,
                                                                f32(0.5), 1, 1, f32(1.5), 2)}}},
      {"snapshot_as_array.json",
       SnapshotConfig{"1.0",
                      "2024-05-01T08:30:15+00:00",
                      7,
                      1,
                      1,
                      {snapshot_entry("10.0.0.3", 1, 1, 0, true, false, 1, 1, 1, 1, f32(2.2))}}},
      {"other_version.json", SnapshotConfig{"9", "t", 1, 1, 1, {}}},
      {"unknown_members.json", SnapshotConfig{"1.0", "t", 1, 1, 1, {all_on}}},
      {"precise_gamma.json",
       SnapshotConfig{"1.0",
                      "t",
                      1,
                      1,
                      1,
                      {snapshot_entry("a", 1, 1, 1, true, true, 1, 1, 1, 1, f32(2.123456789))}}},
      // Saved from a scan: "captured" names the members measured on the devices.
      {"console_captured.json",
       with_captured(
           SnapshotConfig{
               "1.0", "2026-12-16T15:02:24.25+00:00", 1, 2, 2, {scanned_first, scanned_second}},
           {"ip", "row", "col", "blend_pct", "gamma"}),
       true},
      // A later console may name members this one does not know; they are kept, not refused.
      {"captured_later_members.json",
       with_captured(SnapshotConfig{"1.0", "t", 1, 1, 1, {}}, {"ip", "row", "play_mode"})},
      {"captured_null.json", SnapshotConfig{"1.0", "t", 1, 1, 1, {}}},
      {"captured_twice.json", "解析失败：duplicate field `captured` at line 3 column 20"},
      {"captured_not_texts.json",
       "解析失败：invalid type: integer `2`, expected a string at line 2 column 19"},
      {"trailing.json", "解析失败：trailing characters at line 2 column 1"},
      {"duplicate.json", "解析失败：duplicate field `version` at line 2 column 13"},
      {"missing.json", "解析失败：missing field `timestamp` at line 1 column 17"},
      {"half.json", "解析失败：EOF while parsing a value at line 1 column 25"},
      {"empty.json", "解析失败：EOF while parsing a value at line 1 column 0"},
      {"deep.json", "解析失败：recursion limit exceeded at line 1 column 129"},
      {"latin1.json", "读取文件失败：stream did not contain valid UTF-8"},
      {"fractional_row.json",
       "解析失败：invalid type: floating point `2.5`, expected i32 at line 1 column 104"},
      {"group_out_of_range.json",
       "解析失败：invalid value: integer `99999999999`, expected i32 at line 1 column 56"},
      {"devices_not_a_list.json",
       "解析失败：invalid type: map, expected a sequence at line 1 column 90"},
      {"short_device_array.json",
       "解析失败：invalid length 3, expected struct DeviceSnapshot with 11 elements at line 1 "
       "column 104"},
      {"not_an_object.json",
       R"(解析失败：invalid type: string "snapshot", expected struct SnapshotConfig at line 1 column 10)"},
  };
}

std::string describe(const Outcome<SnapshotConfig>& read) {
  return read ? json::write_compact(snapshot::to_json(*read)) : "error: " + read.error();
}

TEST(SnapshotFixtures, EveryFileReadsAsExpected) {
  const fs::path folder = test_data("snapshots");
  std::set<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(folder))
    on_disk.insert(entry.path().filename().string());

  std::set<std::string> listed;
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.file);
    listed.insert(f.file);
    const auto read = snapshot::read_snapshot_file(folder / f.file, f.file);
    if (const auto* message = std::get_if<std::string>(&f.expected)) {
      EXPECT_EQ(read ? std::string("<read>") : read.error(), *message) << describe(read);
      // A file that does not read is the file's fault, never the request's.
      if (!read) {
        EXPECT_EQ(read.kind(), FailureKind::io) << kind_name(read.kind());
      }
      continue;
    }
    const auto& expected = std::get<SnapshotConfig>(f.expected);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, expected) << describe(read) << "\nexpected " << describe(expected);
    if (f.written_by_console) {
      EXPECT_EQ(json::write_pretty(snapshot::to_json(*read)),
                read_test_data("snapshots/" + f.file));
    }
  }
  EXPECT_EQ(listed, on_disk) << "every fixture file has its row, every row its file";
}

}  // namespace
}  // namespace velmora
