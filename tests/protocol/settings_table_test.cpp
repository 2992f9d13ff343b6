// The protocol's table of settings and the page's: the page's apply buttons must name exactly the
// backend's commands and members, with a value kind that fits each field, and every setting input
// of index.html must be in the page's table under its own label.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "protocol/device_commands.hpp"
#include "protocol/settings.hpp"

namespace velmora::protocol {
namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct PageSetting {
  std::string label;
  std::string command;
  std::string key;
  std::string kind;  // "number", "integer" or "boolean": how the page reads its input
};

// The JSON object between the markers of app.js, by input id.
std::map<std::string, PageSetting> page_table() {
  const std::string script = read_source("page/assets/app.js");
  const std::string begin = "/* settings-table begin */";
  const auto from = script.find(begin);
  const auto to = script.find("/* settings-table end */");
  EXPECT_NE(from, std::string::npos) << "no settings table in app.js";
  EXPECT_NE(to, std::string::npos) << "the settings table of app.js has no end";
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  const std::string block = script.substr(from + begin.size(), to - from - begin.size());
  auto parsed = json::parse(block);
  if (!parsed) {
    ADD_FAILURE() << "the settings table of app.js is not JSON: "
                  << json::describe_at(parsed.failure(), block);
    return {};
  }
  std::map<std::string, PageSetting> table;
  for (const auto& [id, row] : parsed.value().members) {
    EXPECT_EQ(row.items.size(), 4u) << id;
    if (row.items.size() != 4) continue;
    EXPECT_TRUE(table
                    .emplace(id, PageSetting{row.items[0].string, row.items[1].string,
                                             row.items[2].string, row.items[3].string})
                    .second)
        << "listed twice: " << id;
  }
  return table;
}

bool kind_fits(std::string_view page_kind, ValueKind kind) {
  if (page_kind == "boolean") return kind == ValueKind::boolean;
  if (page_kind == "integer") return kind == ValueKind::integer;
  if (page_kind == "number") return kind == ValueKind::integer || kind == ValueKind::real;
  return false;
}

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

TEST(SettingsTable, ThePageSendsExactlyTheBackendsSettings) {
  const auto page = page_table();
  ASSERT_FALSE(page.empty());
  std::set<std::string> page_commands;
  for (const auto& [id, row] : page) {
    SCOPED_TRACE(id);
    page_commands.insert(row.command);
    const Setting* setting = find_setting(row.command);
    ASSERT_NE(setting, nullptr) << "the page sends " << row.command << ", which no device takes";
    EXPECT_EQ(row.key, setting->key) << row.command;
    EXPECT_TRUE(kind_fits(row.kind, setting->kind()))
        << row.command << " is read as " << row.kind << " for " << setting->field_name();
  }
  for (const Setting& setting : settings)
    EXPECT_EQ(page_commands.count(std::string(setting.command)), 1u)
        << "no apply button sends " << setting.command;
}

TEST(SettingsTable, EverySettingInputOfThePageIsInItsTableUnderItsLabel) {
  const auto page = page_table();
  const std::string html = read_source("page/index.html");
  // Each setting item holds one <label for="ID">LABEL</label> and one apply button.
  const std::regex label(R"re(<label for="([^"]+)">([^<]*)</label>)re");
  std::map<std::string, std::string> labels;
  for (std::sregex_iterator it(html.begin(), html.end(), label), end; it != end; ++it)
    labels[(*it)[1].str()] = (*it)[2].str();
  std::size_t apply_buttons = 0;
  for (std::size_t at = html.find("class=\"apply-btn\""); at != std::string::npos;
       at = html.find("class=\"apply-btn\"", at + 1))
    ++apply_buttons;
  EXPECT_EQ(apply_buttons, page.size()) << "apply buttons in index.html vs rows of the table";
  for (const auto& [id, row] : page) {
    ASSERT_EQ(labels.count(id), 1u) << "index.html has no label for " << id;
    EXPECT_EQ(labels[id], row.label) << id;
    EXPECT_NE(html.find("id=\"" + id + "\""), std::string::npos) << "index.html has no " << id;
  }
}

}  // namespace
}  // namespace velmora::protocol

namespace velmora::protocol {
namespace {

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
