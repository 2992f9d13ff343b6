// SPDX-License-Identifier: MIT
// The page's settings table as the build writes it (assets/settings-table.js in the build tree,
// what the window embeds and the page tests load): it names exactly the protocol's settings with
// their members and kinds, and every input it names is a setting item of index.html with its label
// and apply button.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "generated_file.hpp"
#include "protocol/settings.hpp"
#include "settings_module.hpp"

namespace velmora::pagegen {
namespace {

std::string generated_module() {
  return generated_asset("settings-table.js");
}

struct Row {
  std::string command;
  std::string key;
  std::string kind;
  std::string field;
};

// The table the module holds, read back from its text (its ids in the module's order).
std::vector<std::pair<std::string, Row>> table_of(const std::string& module) {
  const auto parsed = json_after(module, kTableIntro, '}');
  if (!parsed) return {};
  std::vector<std::pair<std::string, Row>> rows;
  for (const auto& [id, node] : parsed->members) {
    std::map<std::string, std::string> members;
    for (const auto& [name, value] : node.members) members[name] = value.string;
    EXPECT_EQ(members.size(), 4u) << id;
    rows.push_back(
        {id, Row{members["command"], members["key"], members["kind"], members["field"]}});
  }
  return rows;
}

// The kinds as the page reads them.
const std::map<protocol::ValueKind, std::string> kKindNames{
    {protocol::ValueKind::integer, "integer"},
    {protocol::ValueKind::real, "real"},
    {protocol::ValueKind::boolean, "boolean"},
};

TEST(PageSettingsTable, TheBuildWroteTheCurrentTable) {
  const std::string module = generated_module();
  ASSERT_FALSE(module.empty()) << "the build wrote no settings-table.js";
  EXPECT_EQ(module, settings_module()) << "settings-table.js is older than velmora-pagegen";
  EXPECT_THAT(module, testing::HasSubstr("export const SETTINGS = "));
}

TEST(PageSettingsTable, NamesExactlyTheProtocolsSettings) {
  const auto rows = table_of(generated_module());
  ASSERT_FALSE(rows.empty());
  std::set<std::string> ids;
  std::set<std::string> commands;
  for (const auto& [id, row] : rows) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(ids.insert(id).second) << "listed twice";
    EXPECT_TRUE(commands.insert(row.command).second) << row.command << " has two inputs";
    const protocol::Setting* setting = protocol::find_setting(row.command);
    ASSERT_NE(setting, nullptr) << "the page would send " << row.command
                                << ", which no device takes";
    EXPECT_EQ(row.key, setting->key);
    EXPECT_EQ(row.kind, kKindNames.at(setting->kind())) << setting->field_name();
    EXPECT_EQ(row.field, setting->field_name());
    EXPECT_EQ(id, input_id_for(setting->command));
  }
  for (const protocol::Setting& setting : protocol::settings)
    EXPECT_EQ(commands.count(std::string(setting.command)), 1u)
        << "no input of the page sends " << setting.command;
}

TEST(PageSettingsTable, InputIdsFollowTheCommand) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SET_BLEND_PCT", "cfg-blend-pct"}, {"SET_GROUP_ID", "cfg-group-id"},
      {"SET_COLOR_R", "cfg-color-r"},     {"SET_AUTO_START", "cfg-auto-start"},
      {"SET_GAMMA", "cfg-gamma"},
  };
  for (const auto& [command, id] : cases) EXPECT_EQ(input_id_for(command), id) << command;
}

// One setting item of index.html: <div class="setting-item"> with a label, a control and an
// apply button.
struct Item {
  std::string label_for;
  std::string label;
  std::string control;  // "input" or "select"
  std::string control_id;
  std::vector<std::string> options;  // a select's option values
  bool apply_button = false;
};

std::vector<Item> setting_items(const std::string& html) {
  static const std::regex label(R"re(<label for="([^"]*)">([^<]*)</label>)re");
  static const std::regex control(R"re(<(input|select)\b[^>]*\bid="([^"]*)")re");
  static const std::regex option(R"re(<option value="([^"]*)")re");
  const std::string marker = "<div class=\"setting-item\">";
  std::vector<Item> items;
  for (auto at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
    const auto end = html.find("</div>", at);
    const std::string block = html.substr(at, end - at);
    Item item;
    std::smatch m;
    if (std::regex_search(block, m, label)) {
      item.label_for = m[1];
      item.label = m[2];
    }
    if (std::regex_search(block, m, control)) {
      item.control = m[1];
      item.control_id = m[2];
    }
    for (std::sregex_iterator it(block.begin(), block.end(), option), stop; it != stop; ++it)
      item.options.push_back((*it)[1]);
    item.apply_button = block.find("<button class=\"apply-btn\">") != std::string::npos;
    items.push_back(item);
  }
  return items;
}

TEST(PageSettingsTable, EveryInputItNamesIsASettingItemOfThePageWithItsLabel) {
  const auto rows = table_of(generated_module());
  const std::string html = read_file(std::string(VELMORA_SOURCE_DIR) + "/page/index.html");
  ASSERT_FALSE(html.empty());
  std::map<std::string, Item> items;
  std::set<std::string> labels;
  for (const Item& item : setting_items(html)) {
    EXPECT_TRUE(items.emplace(item.control_id, item).second) << "two items for " << item.control_id;
    EXPECT_TRUE(labels.insert(item.label).second) << "two items are labelled " << item.label;
  }
  std::set<std::string> named;
  for (const auto& [id, row] : rows) {
    SCOPED_TRACE(id);
    named.insert(id);
    ASSERT_EQ(items.count(id), 1u) << "index.html has no setting item for " << id;
    const Item& item = items[id];
    EXPECT_EQ(item.label_for, id) << "its label names another input";
    EXPECT_THAT(item.label, testing::EndsWith(":")) << "the log names the setting by its label";
    EXPECT_GT(item.label.size(), 1u);
    EXPECT_TRUE(item.apply_button);
    // The page reads a select's value as an integer code, "true"/"false" for a boolean.
    if (row.kind == "boolean") {
      EXPECT_EQ(item.control, "select");
      EXPECT_THAT(item.options, testing::UnorderedElementsAre("true", "false"));
    } else if (item.control == "select") {
      EXPECT_EQ(row.kind, "integer") << "a select of a " << row.kind << " setting";
    }
  }
  for (const auto& [id, item] : items)
    EXPECT_EQ(named.count(id), 1u) << "the setting item of " << id << " is in no table";
}

}  // namespace
}  // namespace velmora::pagegen
