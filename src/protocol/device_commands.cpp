#include "protocol/device_commands.hpp"

#include <algorithm>

#include "common/closest_name.hpp"
#include "protocol/settings.hpp"

namespace velmora::protocol {

namespace {

// The commands besides the settings, as the page and the command line compose them.
constexpr std::string_view kOtherCommands[] = {
    "SET_CONFIG", "SELECT_POINT", "MOVE_POINT", "TOGGLE_GRID", "SHOW_INFO", "GRID_INC", "GRID_DEC",
    "LIST_FILES", "DELETE_FILE",  "PLAY",       "PAUSE",       "STOP",      "BLACKOUT",
};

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
  return closest_name(cmd, device_commands());
}

}  // namespace velmora::protocol
