// SPDX-License-Identifier: MIT
#pragma once
// Small helpers the wall subcommands (distribute, snapshot, watch) share.

#include <string>
#include <vector>

#include "cli.hpp"
#include "common/json.hpp"
#include "report.hpp"

namespace velmora::cli {

// Cuts a line to the terminal's width so that a redrawn block never wraps.
inline std::string fit(const std::string& line, std::size_t columns) {
  if (display_width(line) < columns) return line;
  std::string out;
  std::size_t used = 0;
  bool full = false;
  for_each_utf8_step(line, [&](std::string_view bytes, const Utf8Step&) {
    const std::size_t width = display_width(bytes);
    full = full || used + width + 1 >= columns;
    if (full) return;
    out += bytes;
    used += width;
  });
  return out;
}

inline void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) print_line(line);
}

inline std::string json_line(json::Record record) {
  return json::write_compact(std::move(record));
}

// The scan as scan_devices answers it; "the scan failed: …" otherwise.
inline CommandOutcome scan(Cli& cli) {
  auto devices = cli.run("scan_devices", json::Object{});
  if (!devices) return fail("the scan failed: " + devices.error());
  return devices;
}

}  // namespace velmora::cli
