// SPDX-License-Identifier: MIT
#pragma once
// Where the console finds its resources and keeps its data. The rules are pure functions of the
// environment so that each front end (window, command line) and the tests apply the same ones.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "outcome.hpp"
#include "version/version.hpp"

namespace velmora {

// What the lookups read from the process environment; tests fill it by hand.
struct Environment {
  std::optional<std::string> app_dir{};                // APPDIR
  std::optional<std::string> xdg_data_home{};          // XDG_DATA_HOME
  std::optional<std::string> xdg_config_home{};        // XDG_CONFIG_HOME
  std::optional<std::string> home{};                   // HOME
  std::optional<std::string> path{};                   // PATH
  std::optional<std::filesystem::path> passwd_home{};  // the user database's home for getuid()
  std::optional<std::string> xdg_state_home{};         // XDG_STATE_HOME

  static Environment from_process();
};

// The home directory: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_directory(const Environment& env);

// <exe dir>/../lib/VelmoraConsole when it exists; else $APPDIR/usr/lib/VelmoraConsole when APPDIR
// is set; else /usr/lib/VelmoraConsole.
std::filesystem::path resource_directory(const std::filesystem::path& executable,
                                         const Environment& env);

// The per-user data directory: $XDG_DATA_HOME (when absolute) or <home>/.local/share, then the
// application identifier. Fails with "unknown path" when neither can be found.
Outcome<std::filesystem::path> data_directory(const Environment& env);

// The per-user configuration directory: $XDG_CONFIG_HOME (when absolute) or <home>/.config, then
// the application identifier. Fails with "unknown path" when neither can be found.
Outcome<std::filesystem::path> config_directory(const Environment& env);

// The per-user state directory (logs and other things worth keeping but not worth backing up):
// $XDG_STATE_HOME (when absolute) or <home>/.local/state, then the application identifier. Fails
// with "unknown path" when neither can be found.
Outcome<std::filesystem::path> state_directory(const Environment& env);

// The running executable (/proc/self/exe).
Outcome<std::filesystem::path> current_executable();

}  // namespace velmora
