// SPDX-License-Identifier: MIT
// velmoractl upload's terminal meter: bytes, durations, percentages, and the rate and time left
// measured over the recent progress events.
#include <gtest/gtest.h>

#include "progress_meter.hpp"

namespace velmora::cli {
namespace {

using namespace std::chrono_literals;

// Units step by 1024, and from KiB upwards one decimal is shown: 1536 / 1024 gives "1.5 KiB",
// while 1023 stays in whole bytes.
TEST(UploadProgressMeterText, BytesDurationsAndPercent) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1536), "1.5 KiB");
  EXPECT_EQ(format_bytes(10.0 * 1024 * 1024), "10.0 MiB");
  EXPECT_EQ(format_bytes(1024.0 * 1024 * 1024), "1.0 GiB");
  EXPECT_EQ(format_duration(0), "0:00");
  // A part of a second is rounded up, so a transfer with 0.2 s to go does not read as 0:00.
  EXPECT_EQ(format_duration(0.2), "0:01");
  EXPECT_EQ(format_duration(75), "1:15");
  EXPECT_EQ(format_duration(3723), "1:02:03");
  // An empty transfer counts as complete, which also avoids dividing by zero.
  EXPECT_DOUBLE_EQ(percent_done(0, 0), 100.0);
  EXPECT_DOUBLE_EQ(percent_done(1, 4), 25.0);
  EXPECT_EQ(progress_plain_line("正在发送 a.bin...", 1, 4), "正在发送 a.bin... 1/4 bytes (25.0%)");
}

TEST(UploadProgressMeterText, BarShowsRateAndTimeLeft) {
  ProgressMeter meter(std::chrono::seconds(2));
  // Time points are handed in, so the rates below do not depend on how fast the test runs.
  const auto t0 = ProgressMeter::Clock::time_point{} + 1h;
  meter.start(t0);
  const auto half = meter.update(5 * 1024 * 1024, 10 * 1024 * 1024, t0 + 2s);
  ASSERT_TRUE(half.bytes_per_second.has_value());
  // 5 MiB in 2 s is 2.5 MiB/s, and the 5 MiB still to go at that rate take 2 s.
  EXPECT_DOUBLE_EQ(*half.bytes_per_second, 2.5 * 1024 * 1024);
  ASSERT_TRUE(half.seconds_left.has_value());
  EXPECT_DOUBLE_EQ(*half.seconds_left, 2.0);
  EXPECT_EQ(progress_bar_line(half, 20),
            "[##########----------]  50.0%  5.0 MiB / 10.0 MiB  2.5 MiB/s  0:02 left");

  // The rate follows the recent readings, not the average since the start.
  meter.update(6 * 1024 * 1024, 10 * 1024 * 1024, t0 + 3s);
  const auto later = meter.update(7 * 1024 * 1024, 10 * 1024 * 1024, t0 + 5s);
  // From t0 + 3s to t0 + 5s only 1 MiB arrived, about 0.5 MiB/s. The average since the start would
  // be 7 MiB / 5 s = 1.4 MiB/s and would fail this bound.
  ASSERT_TRUE(later.bytes_per_second.has_value());
  EXPECT_LT(*later.bytes_per_second, 1.0 * 1024 * 1024);

  ProgressMeter fresh;
  fresh.start(t0);
  // No time has passed since start(), so there is nothing to divide by; the rate stays unset and
  // the bar shows dashes in its place.
  const auto unknown = fresh.update(0, 100, t0);
  EXPECT_FALSE(unknown.bytes_per_second.has_value());
  EXPECT_EQ(progress_bar_line(unknown, 4), "[----]   0.0%  0 B / 100 B  --- B/s  -:-- left");
}

}  // namespace
}  // namespace velmora::cli
