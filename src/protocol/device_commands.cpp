#include "protocol/device_commands.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

#include "protocol/settings.hpp"

namespace velmora::protocol {

namespace {

// The commands besides the settings, as the page and the command line compose them.
constexpr std::string_view kOtherCommands[] = {
    "SET_CONFIG", "SELECT_POINT", "MOVE_POINT", "TOGGLE_GRID", "SHOW_INFO", "GRID_INC", "GRID_DEC",
    "LIST_FILES", "DELETE_FILE",  "PLAY",       "PAUSE",       "STOP",      "BLACKOUT",
};

char folded(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Levenshtein distance over bytes (the vocabulary is ASCII), one row at a time.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::vector<std::string_view>& device_commands() {
  static const std::vector<std::string_view> commands = [] {
    std::vector<std::string_view> all;
    for (const Setting& setting : settings) all.push_back(setting.command);
    all.insert(all.end(), std::begin(kOtherCommands), std::end(kOtherCommands));
    return all;
  }();
  return commands;
}

bool is_device_command(std::string_view cmd) {
  const auto& known = device_commands();
  return std::find(known.begin(), known.end(), cmd) != known.end();
}

std::string_view closest_device_command(std::string_view cmd) {
  // No command is longer than this; beyond it a typo is no nearer to one than another, and a
  // peer's megabyte "cmd" would cost seconds of edit distance.
  constexpr std::size_t kLongestCompared = 64;
  cmd = cmd.substr(0, kLongestCompared);
  const auto& known = device_commands();
  std::string_view closest = known.front();
  std::size_t best = edit_distance(cmd, closest);
  for (std::string_view candidate : known) {
    const std::size_t distance = edit_distance(cmd, candidate);
    if (distance < best) {
      best = distance;
      closest = candidate;
    }
  }
  return closest;
}

}  // namespace velmora::protocol
