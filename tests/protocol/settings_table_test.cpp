// SPDX-License-Identifier: MIT
// The protocol's table of settings: each command, member and record field once, found by command
// and by field. The page's own table is generated from it (tools/pagegen, tested in tests/pagegen).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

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
    // Addresses are compared, not contents: each lookup must return the very row of the table, so
    // a copy or a different row with equal text would fail.
    EXPECT_EQ(find_setting(setting.command), &setting);
    EXPECT_EQ(setting_for_field(setting.field), &setting);
  }
  // A device command that is not a setting, and a record field that no setting writes, both look
  // up to null.
  EXPECT_EQ(find_setting("SET_CONFIG"), nullptr);
  EXPECT_EQ(setting_for_field(field_index("startup_mode")), nullptr);
  EXPECT_EQ(find_setting("SET_GAMMA")->kind(), ValueKind::real);
  EXPECT_EQ(find_setting("SET_AUTO_START")->kind(), ValueKind::boolean);
  EXPECT_EQ(find_setting("SET_BLEND_PCT")->field_name(), "blend_percentage");
}

// The vocabulary a front end checks a typed command against, and the suggestion it makes.
TEST(DeviceCommands, EveryCommandOnceAndTheClosestForATypo) {
  const auto& known = device_commands();
  // The set drops repeats, so it is as large as the list only when no command occurs twice.
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()).size(), known.size());
  for (const Setting& setting : settings) EXPECT_TRUE(is_device_command(setting.command));
  for (std::string_view cmd : {"SET_CONFIG", "LIST_FILES", "DELETE_FILE", "MOVE_POINT", "PLAY"})
    EXPECT_TRUE(is_device_command(cmd)) << cmd;
  // The check is exact: lower case, a trailing space and the empty string are all refused.
  for (std::string_view cmd : {"SET_GAMA", "set_gamma", "SHOW_GRID", "", "LIST_FILES "})
    EXPECT_FALSE(is_device_command(cmd)) << cmd;
  // The suggestion is looser than the check: set_gamma is refused above yet leads to SET_GAMMA,
  // and DELETE finds DELETE_FILE though five characters are missing.
  const std::pair<std::string_view, std::string_view> typos[] = {
      {"SET_GAMA", "SET_GAMMA"},     {"set_gamma", "SET_GAMMA"},     {"LIST_FILE", "LIST_FILES"},
      {"TOGLE_GRID", "TOGGLE_GRID"}, {"SET_BLEND", "SET_BLEND_PCT"}, {"DELETE", "DELETE_FILE"},
      {"MOVE_POINTS", "MOVE_POINT"}, {"BLACK_OUT", "BLACKOUT"},
  };
  for (const auto& [typo, closest] : typos)
    EXPECT_EQ(closest_device_command(typo), closest) << typo;
}

// The value the page's control of a setting starts with: an input's value, or a select's selected
// option ("" when the page has no such control).
std::string page_start_value(const std::string& html, std::string_view command) {
  std::string id = "cfg-";
  // Skips the four characters of SET_, so SET_BLEND_PCT becomes cfg-blend-pct. A command shorter
  // than that would make substr throw.
  for (char c : command.substr(4)) id += c == '_' ? '-' : static_cast<char>(std::tolower(c));
  // The closing quote is part of the search, so an id that merely begins with this one does not
  // match.
  const std::size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::size_t tag = html.rfind('<', at);
  // Reads the first value attribute after `from`; one that starts beyond `to` belongs to another
  // element and counts as absent. The 7 is the length of value=" itself.
  const auto attribute = [&](std::size_t from, std::size_t to) {
    const std::size_t value = html.find("value=\"", from);
    if (value == std::string::npos || value > to) return std::string();
    return html.substr(value + 7, html.find('"', value + 7) - value - 7);
  };
  // The search starts at the id, so an input must carry its value attribute after its id.
  if (html.compare(tag, 6, "<input") == 0) return attribute(at, html.find('>', at));
  const std::size_t end = html.find("</select>", at);
  // Matches only when selected is the last attribute of its option. A match past the closing tag
  // belongs to a later select.
  const std::size_t selected = html.find(" selected>", at);
  if (selected == std::string::npos || selected > end) return "";
  return attribute(html.rfind("<option", selected), selected);
}

TEST(SettingsTable, ThePageDefaultsAreThePageControlsStartValues) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/page/index.html");
  const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(html.empty());
  for (const Setting& setting : settings) {
    const std::string shown = page_start_value(html, setting.command);
    ASSERT_FALSE(shown.empty()) << setting.command;
    visit_field<float>(page_defaults, setting.field, [&](auto value) {
      using T = decltype(value);
      // Each type compares in its own way: to_string would turn a bool into 1 or 0, and a float
      // into six decimals, so the page's text is parsed instead.
      if constexpr (std::is_same_v<T, bool>)
        EXPECT_EQ(shown, value ? "true" : "false") << setting.command;
      else if constexpr (std::is_same_v<T, float>)
        EXPECT_FLOAT_EQ(std::strtof(shown.c_str(), nullptr), value) << setting.command;
      else
        EXPECT_EQ(shown, std::to_string(value)) << setting.command;
    });
  }
}

TEST(SettingsTable, ACommentedRecordNamesEveryFieldInOrder) {
  DeviceSettings<float> values = page_defaults;
  values.gamma = 1.8f;
  std::array<bool, record_field_count> known{};
  // Only gamma is marked known, so its comment must end without the note that blend_percentage
  // gets below.
  known[field_index("gamma")] = true;
  const std::string text = commented_record(values, "heading", known);
  EXPECT_TRUE(text.starts_with("// heading\n{\n")) << text;
  EXPECT_NE(text.find("  // gamma curve, 0.1 to 5\n  \"gamma\": 1.8,\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("(not known: the page's default)\n  \"blend_percentage\": 20,"),
            std::string::npos)
      << text;
  std::size_t last = 0;
  for (const auto& field : record_fields<float>) {
    // The indent, quotes and colon keep a field name inside a comment from matching. Strictly
    // rising positions then prove the order.
    const std::size_t at = text.find("  \"" + std::string(field.name) + "\": ");
    ASSERT_NE(at, std::string::npos) << field.name;
    EXPECT_GT(at, last) << field.name;
    last = at;
  }
  // The last field has no trailing comma.
  EXPECT_TRUE(text.ends_with("  \"auto_start\": false\n}\n")) << text;
  // Without `known` it is a template: no field is marked.
  EXPECT_EQ(commented_record(page_defaults, "t").find("not known"), std::string::npos);
}

}  // namespace
}  // namespace velmora::protocol
