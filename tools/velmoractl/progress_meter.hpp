// SPDX-License-Identifier: MIT
#pragma once
// Turns upload progress events into what a person watching a terminal wants: bytes, percentage,
// rate and time left. Pure: the caller supplies the clock readings.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::cli {

struct MeterReading {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::optional<double> bytes_per_second;  // unknown until two readings lie apart in time
  std::optional<double> seconds_left;
};

class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // The rate is measured over the readings of the last `window`, so it follows the transfer as
  // it speeds up or slows down.
  explicit ProgressMeter(Clock::duration window = std::chrono::seconds(2)) : window_(window) {}

  // `start` is when the transfer began (nothing sent yet).
  void start(Clock::time_point at);
  MeterReading update(std::uint64_t current, std::uint64_t total, Clock::time_point at);

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };
  Clock::duration window_;
  std::deque<Sample> samples_;
};

// 1536 -> "1.5 KiB"; below 1 KiB in plain bytes ("512 B").
std::string format_bytes(double bytes);
// 75 -> "1:15"; an hour or more as "1:02:03".
std::string format_duration(double seconds);
// 0..100 with one decimal; an empty transfer counts as complete.
double percent_done(std::uint64_t current, std::uint64_t total);

// "[##########----------]  50.0%  5.0 MiB / 10.0 MiB  2.5 MiB/s  0:02 left", the bar
// `bar_width` cells wide.
std::string progress_bar_line(const MeterReading& reading, int bar_width);
// One self-contained line for logs: "{message} {current}/{total} bytes (50.0%)".
std::string progress_plain_line(std::string_view message, std::uint64_t current,
                                std::uint64_t total);

}  // namespace velmora::cli
