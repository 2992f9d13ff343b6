// SPDX-License-Identifier: MIT
// The protocol's table of settings: each command, member and record field once, found by command
// and by field. The page's own table is generated from it (tools/pagegen, tested in tests/pagegen).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "protocol/device_commands.hpp"
#include "protocol/settings.hpp"

namespace velmora::protocol {
namespace {

TEST(SettingsTable, EachCommandMemberAndFieldOnce) {
  std::set<std::string_view> commands, keys;
  std::set<std::size_t> fields;
  for (const Setting& setting : settings) {
    EXPECT_TRUE(commands.insert(setting.command).second) << setting.command;
    EXPECT_TRUE(keys.insert(setting.key).second) << setting.key;
    EXPECT_TRUE(fields.insert(setting.field).second) << setting.field_name();
    EXPECT_EQ(find_setting(setting.command), &setting);
    EXPECT_EQ(setting_for_field(setting.field), &setting);
  }
  EXPECT_EQ(find_setting("SET_CONFIG"), nullptr);
  EXPECT_EQ(setting_for_field(field_index("startup_mode")), nullptr);
  EXPECT_EQ(find_setting("SET_GAMMA")->kind(), ValueKind::real);
  EXPECT_EQ(find_setting("SET_AUTO_START")->kind(), ValueKind::boolean);
  EXPECT_EQ(find_setting("SET_BLEND_PCT")->field_name(), "blend_percentage");
}

// The vocabulary a front end checks a typed command against, and the suggestion it makes.
TEST(DeviceCommands, EveryCommandOnceAndTheClosestForATypo) {
  const auto& known = device_commands();
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()).size(), known.size());
  for (const Setting& setting : settings) EXPECT_TRUE(is_device_command(setting.command));
  for (std::string_view cmd : {"SET_CONFIG", "LIST_FILES", "DELETE_FILE", "MOVE_POINT", "PLAY"})
    EXPECT_TRUE(is_device_command(cmd)) << cmd;
  for (std::string_view cmd : {"SET_GAMA", "set_gamma", "SHOW_GRID", "", "LIST_FILES "})
    EXPECT_FALSE(is_device_command(cmd)) << cmd;
  const std::pair<std::string_view, std::string_view> typos[] = {
      {"SET_GAMA", "SET_GAMMA"},     {"set_gamma", "SET_GAMMA"},     {"LIST_FILE", "LIST_FILES"},
      {"TOGLE_GRID", "TOGGLE_GRID"}, {"SET_BLEND", "SET_BLEND_PCT"}, {"DELETE", "DELETE_FILE"},
      {"MOVE_POINTS", "MOVE_POINT"}, {"BLACK_OUT", "BLACKOUT"},
  };
  for (const auto& [typo, closest] : typos)
    EXPECT_EQ(closest_device_command(typo), closest) << typo;
}

}  // namespace
}  // namespace velmora::protocol
