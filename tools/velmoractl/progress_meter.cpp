/*
 * Turns a series of byte counts into a rate, a time left and the text that shows them. start()
 * drops old samples and records zero bytes; each update() then adds a sample, discards those too
 * old for the window and returns a MeterReading, which progress_bar_line writes out. The samples
 * are the only state shared between calls, and the formatting functions keep none.
 */
#include "progress_meter.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace velmora::cli {

namespace {

// to_chars ignores the locale, so the decimal sign is a point everywhere. A number too long for
// the buffer gives "?".
std::string fixed1(double value) {
  std::array<char, 64> text{};
  auto [end, ec] =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
  if (ec != std::errc()) return "?";
  return std::string(text.data(), end);
}

// Appending (rather than prefixing a literal) also keeps GCC 12's -Wrestrict false alarm away.
std::string two_digits(long value) {
  std::string text = value < 10 ? "0" : "";
  text += std::to_string(value);
  return text;
}

}  // namespace

// The zero sample lets the first update already yield a rate; without it that update would have
// only itself to compare with.
void ProgressMeter::start(Clock::time_point at) {
  samples_.clear();
  samples_.push_back({at, 0});
}

MeterReading ProgressMeter::update(std::uint64_t current, std::uint64_t total,
                                   Clock::time_point at) {
  samples_.push_back({at, current});
  // Keep one sample at or before the window's start so the rate always spans the window.
  while (samples_.size() > 2 && at - samples_[1].at >= window_) samples_.pop_front();
  MeterReading reading{current, total, std::nullopt, std::nullopt};
  // With a 2 s window and readings at 0, 1, 2 and 3 s, the one at 0 s is dropped and the rate
  // spans 1 s to 3 s.
  const Sample& first = samples_.front();
  const double seconds = std::chrono::duration<double>(at - first.at).count();
  // Guards the division and the unsigned subtraction: with no time passed, or a count below the
  // first sample, rate and time left stay unknown.
  if (seconds > 0 && current >= first.bytes) {
    const double rate = static_cast<double>(current - first.bytes) / seconds;
    reading.bytes_per_second = rate;
    // Tested before total - current, which would wrap around if current were larger. A stalled
    // transfer (rate 0) has no time left to tell.
    if (current >= total)
      reading.seconds_left = 0.0;
    else if (rate > 0)
      reading.seconds_left = static_cast<double>(total - current) / rate;
  }
  return reading;
}

std::string format_bytes(double bytes) {
  static constexpr std::array<const char*, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
  double value = bytes / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fixed1(value) + " " + kUnits[unit];
}

std::string format_duration(double seconds) {
  // Rounded up, so 0.2 s shows as 0:01 and not as finished. 3723 s gives 1 hour, 62 % 60 = 2
  // minutes and 3 seconds: "1:02:03".
  const long total = seconds <= 0 ? 0 : static_cast<long>(std::ceil(seconds));
  const long hours = total / 3600;
  const long minutes = (total / 60) % 60;
  const long secs = total % 60;
  if (hours > 0) return std::to_string(hours) + ":" + two_digits(minutes) + ":" + two_digits(secs);
  return std::to_string(minutes) + ":" + two_digits(secs);
}

double percent_done(std::uint64_t current, std::uint64_t total) {
  if (total == 0 || current >= total) return 100.0;
  return static_cast<double>(current) * 100.0 / static_cast<double>(total);
}

std::string progress_bar_line(const MeterReading& reading, int bar_width) {
  const double percent = percent_done(reading.current, reading.total);
  const int width = bar_width < 1 ? 1 : bar_width;
  // Rounded down, so the last cell fills only at 100%: 99.9% of 20 cells is 19.
  const int filled = static_cast<int>(std::floor(percent / 100.0 * width));
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(width - filled), '-');
  line += "] ";
  // Pads the number to a common width so the text after it does not shift as the percentage grows.
  line += percent < 10 ? "  " : percent < 100 ? " " : "";
  line += fixed1(percent);
  line += "%  ";
  line += format_bytes(static_cast<double>(reading.current));
  line += " / ";
  line += format_bytes(static_cast<double>(reading.total));
  line += "  ";
  line += reading.bytes_per_second ? format_bytes(*reading.bytes_per_second) + "/s" : "--- B/s";
  line += "  ";
  line += reading.seconds_left ? format_duration(*reading.seconds_left) : "-:--";
  line += " left";
  return line;
}

std::string progress_plain_line(std::string_view message, std::uint64_t current,
                                std::uint64_t total) {
  return std::string(message) + " " + std::to_string(current) + "/" + std::to_string(total) +
         " bytes (" + fixed1(percent_done(current, total)) + "%)";
}

}  // namespace velmora::cli
