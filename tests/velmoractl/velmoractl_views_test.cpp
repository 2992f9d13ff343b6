// velmoractl's views of the workflows: the watch table and JSON lines, and the text helpers
// (display width, byte counts, progress bars, aligned tables).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report.hpp"
#include "watch_view.hpp"

namespace velmora::cli {
namespace {

using workflows::Change;
using workflows::ChangeKind;
using workflows::ScannedDevice;

ScannedDevice device(std::string ip, std::int32_t group, std::int32_t row, std::int32_t col) {
  return ScannedDevice{std::move(ip), group, row, col, false, 20, 2.2};
}

TEST(WatchDiff, TableMarksAndJsonLines) {
  const auto a = device("10.0.0.1", 1, 1, 1);
  auto b = device("10.0.0.2", 1, 1, 2);
  const auto gone = device("10.0.0.3", 1, 2, 1);
  auto b_before = b;
  b_before.blendPct = 10;
  const std::vector<Change> changes{{ChangeKind::changed, b, b_before},
                                    {ChangeKind::vanished, gone, {}}};
  // Rows come by place on the wall, whatever order the scan answered in.
  const auto lines = watch_table({b, a}, changes);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_TRUE(lines[0].find("ADDRESS") != std::string::npos);
  EXPECT_EQ(lines[1].rfind("   10.0.0.1", 0), 0U) << lines[1];
  EXPECT_EQ(lines[2].rfind("*  10.0.0.2", 0), 0U) << lines[2];
  EXPECT_NE(lines[2].find("blend 10% -> 20%"), std::string::npos);
  EXPECT_EQ(lines[3].rfind("-  10.0.0.3", 0), 0U) << lines[3];
  EXPECT_NE(lines[3].find("vanished"), std::string::npos);
  // The columns line up: every row puts the position under the header's POSITION.
  const auto column = lines[0].find("POSITION");
  EXPECT_EQ(lines[3].find("(2,1)"), column);

  EXPECT_EQ(change_line(3, changes[0]),
            R"({"pass":3,"change":"changed","device":{"ip":"10.0.0.2","group":1,"row":1,"col":2,)"
            R"("isMaster":false,"blendPct":20,"gamma":2.2},"before":{"ip":"10.0.0.2","group":1,)"
            R"("row":1,"col":2,"isMaster":false,"blendPct":10,"gamma":2.2}})");
  EXPECT_EQ(
      change_line(1, changes[1]).find(R"({"pass":1,"change":"vanished","device":{"ip":"10.0.0.3")"),
      0U);
}

TEST(Report, WidthsBytesAndTables) {
  EXPECT_EQ(display_width("abc"), 3U);
  EXPECT_EQ(display_width("组1"), 3U);
  EXPECT_EQ(bytes_text(812), "812 B");
  EXPECT_EQ(bytes_text(1536), "1.50 KiB");
  EXPECT_EQ(bytes_text(50ULL * 1024 * 1024), "50.0 MiB");
  EXPECT_EQ(bar_text(1, 4, 8), "[##......]  25%");
  EXPECT_EQ(bar_text(0, 0, 4), "[....]   0%");
  const auto table = text_table({"TILE", "BYTES"}, {{"a_(1,1)_组1_01.mp4", "5"}, {"b", "12"}});
  ASSERT_EQ(table.size(), 3U);
  EXPECT_EQ(table[0], "TILE                BYTES");
  EXPECT_EQ(table[1], "a_(1,1)_组1_01.mp4  5");
  EXPECT_EQ(table[2], "b                   12");
}

}  // namespace
}  // namespace velmora::cli
