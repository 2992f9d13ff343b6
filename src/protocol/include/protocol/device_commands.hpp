// SPDX-License-Identifier: MIT
#pragma once
// The device command vocabulary: every "cmd" value a device knows, so that a misspelt command
// ("SET_GAMA") is refused before it reaches a device that would silently ignore it. The commands
// check_device_command and the service's refusal (commands/device_checks.hpp) read it.

#include <string_view>
#include <vector>

namespace velmora::protocol {

// The fifteen setting commands, "SET_CONFIG", the warp and overlay commands, "LIST_FILES",
// "DELETE_FILE" and the global playback commands, each once.
const std::vector<std::string_view>& device_commands();

bool is_device_command(std::string_view cmd);

// The known command nearest to `cmd` by edit distance, ignoring case (ties: the earlier in
// `device_commands`); only the first 64 bytes of `cmd` are compared.
std::string_view closest_device_command(std::string_view cmd);

}  // namespace velmora::protocol
