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
  for (std::size_t i = 0; i < line.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(line[i]);
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    const std::string next = line.substr(i, length);
    if (display_width(out) + display_width(next) + 1 >= columns) break;
    out += next;
    i += length;
  }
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
