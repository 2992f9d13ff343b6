// SPDX-License-Identifier: MIT
#pragma once
// Text for people: aligned tables, byte counts, durations and progress bars.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace velmora::cli {

// Columns a text takes on a terminal: East Asian wide characters (the "组" of tile names) take
// two, every other code point (and every byte that is not UTF-8) one. Good enough for the texts
// this tool prints.
inline std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for_each_utf8_step(text, [&width](std::string_view, const Utf8Step& step) {
    const char32_t code = step.code_point;
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x1F300 && code <= 0x1FAFF) ||
                      (code >= 0x20000 && code <= 0x3FFFD);
    width += wide ? 2 : 1;
  });
  return width;
}

inline std::string pad_right(std::string text, std::size_t width) {
  // Text already as wide as the column, or wider, is returned whole; nothing is cut off.
  const std::size_t used = display_width(text);
  if (used < width) text.append(width - used, ' ');
  return text;
}

// Rows under a header, columns separated by two spaces, trailing blanks trimmed; the columns
// `right` marks are aligned to the right.
inline std::vector<std::string> text_table(const std::vector<std::string>& header,
                                           const std::vector<std::vector<std::string>>& rows,
                                           const std::vector<bool>& right = {}) {
  std::vector<std::size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], display_width(row[i]));
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto render = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      const std::size_t used = display_width(row[i]);
      const std::string pad(widths[i] > used ? widths[i] - used : 0, ' ');
      const bool align_right = i < right.size() && right[i];
      line += align_right ? pad + row[i] : row[i] + pad;
      if (i + 1 < row.size()) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  };
  std::vector<std::string> lines;
  lines.reserve(rows.size() + 1);
  lines.push_back(render(header));
  for (const auto& row : rows) lines.push_back(render(row));
  return lines;
}

// "1 device", "4 devices".
inline std::string count_text(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// A snapshot's time as people read it: "2027-01-03T11:02:24.250113+00:00" as
// "2027-01-03 11:02:24 UTC"; a text of another form stays as it is.
inline std::string timestamp_text(std::string_view stamp) {
  if (stamp.size() < 19 || stamp[10] != 'T') return std::string(stamp);
  const std::string_view rest = stamp.substr(19);
  std::size_t zone = 0;
  if (!rest.empty() && rest[0] == '.') {
    zone = 1;
    while (zone < rest.size() && rest[zone] >= '0' && rest[zone] <= '9') ++zone;
  }
  const std::string_view offset = rest.substr(zone);
  std::string text = std::string(stamp.substr(0, 10)) + " " + std::string(stamp.substr(11, 8));
  if (offset == "+00:00" || offset == "Z") return text + " UTC";
  return offset.empty() ? text : text + " " + std::string(offset);
}

// A listing as the output wants it: on a terminal the aligned table under its header; in a pipe
// one record per line, its cells separated by tabs (a tab inside a cell becomes a space), with
// no header, so `cut -f` and `while read` see records only.
inline std::vector<std::string> listing_lines(bool terminal, const std::vector<std::string>& header,
                                              const std::vector<std::vector<std::string>>& rows,
                                              const std::vector<bool>& right = {}) {
  if (terminal) return text_table(header, rows, right);
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string cell = row[i];
      std::replace(cell.begin(), cell.end(), '\t', ' ');
      line += (i == 0 ? "" : "\t") + cell;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// "812 B", "1.5 KiB", "12.3 MiB", "1.02 GiB".
inline std::string bytes_text(std::uint64_t bytes) {
  // Small counts stay exact integers; from 1024 on the value is scaled.
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition keeps the index inside the array, so anything beyond TiB stays in TiB
  // with a larger number. 15728640 bytes become 15360 KiB, then 15 MiB, and are printed as 15.0
  // MiB.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text,
                value < 10    ? "%.2f %s"
                : value < 100 ? "%.1f %s"
                              : "%.0f %s",
                value, units[unit]);
  return text;
}

// "0.42 s", "12.3 s", "2 min 05 s".
inline std::string seconds_text(double seconds) {
  // From one minute on the fraction is dropped and the seconds get two digits: 125.7 gives 2 min
  // 05 s.
  char text[32];
  if (seconds < 10)
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  else if (seconds < 60)
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  else
    std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(seconds) / 60,
                  static_cast<int>(seconds) % 60);
  return text;
}

// "[#######.........]  44%"
inline std::string bar_text(std::uint64_t current, std::uint64_t total, int width = 20) {
  // Capping keeps the bar within its width and the figure within 100% when more is reported than
  // the total. A total of zero shows an empty bar at 0% and avoids the division.
  const std::uint64_t capped = total == 0 ? 0 : std::min(current, total);
  // Integer division rounds down, so the bar is full only at the end: 440 of 1000 at width 20
  // fills 8 cells and reads 44%.
  const int filled =
      total == 0 ? 0 : static_cast<int>(capped * static_cast<std::uint64_t>(width) / total);
  const int percent = total == 0 ? 0 : static_cast<int>(capped * 100 / total);
  std::string bar = "[";
  for (int i = 0; i < width; ++i) bar += i < filled ? '#' : '.';
  bar += "] ";
  const std::string number = std::to_string(percent) + "%";
  // Pads the figure to four characters, the length of 100%, so the line does not change length as
  // it advances.
  bar.append(4 - std::min<std::size_t>(4, number.size()), ' ');
  return bar + number;
}

}  // namespace velmora::cli
