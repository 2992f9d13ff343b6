// SPDX-License-Identifier: MIT
// The page's event and stage names as the build writes them (assets/events.js in the build tree,
// what the window embeds and the page tests load): one constant for each event the commands
// declare and for each stage, the final stages, and each stage's label in a tile's order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "commands/events.hpp"
#include "common/json.hpp"
#include "events_module.hpp"
#include "generated_file.hpp"
#include "page_modules.hpp"

namespace velmora::pagegen {
namespace {

TEST(PageModules, TheBuildWroteEachModuleAsTheGeneratorWritesItNow) {
  ASSERT_EQ(page_modules().size(), 4u);
  for (const PageModule& module : page_modules()) {
    SCOPED_TRACE(std::string(module.file));
    const std::string text = generated_asset(module.file);
    ASSERT_FALSE(text.empty()) << "the build wrote no such file";
    EXPECT_EQ(text, module.text()) << "the file is older than velmora-pagegen";
    EXPECT_EQ(page_module_named(module.file), &module);
  }
  EXPECT_EQ(page_module_named("version.js"), nullptr) << "the configure step writes version.js";
}

// The names of everything the module exports, in its order.
std::vector<std::string> exports_of(const std::string& module) {
  static const std::regex exported(R"re(^export const ([A-Za-z_][A-Za-z0-9_]*))re",
                                   std::regex::multiline);
  std::vector<std::string> names;
  for (std::sregex_iterator it(module.begin(), module.end(), exported), stop; it != stop; ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST(PageEvents, ExportsOneConstantForEachDeclaredEventAndStage) {
  const std::string module = generated_asset("events.js");
  ASSERT_FALSE(module.empty()) << "the build wrote no events.js";
  std::vector<std::pair<std::string, std::string>> expected;
  for (const events::EventType& event : events::event_types())
    expected.emplace_back(constant_for(event.name), std::string(event.name));
  for (std::string_view stage : events::page_stages())
    expected.emplace_back(stage_constant_for(stage), std::string(stage));
  EXPECT_THAT(constants_of(module), testing::ElementsAreArray(expected));
  // Beside the names, only the final stages and the stages' labels.
  std::vector<std::string> names;
  for (const auto& [name, value] : expected) names.push_back(name);
  names.push_back("FINAL_STAGES");
  names.push_back("STAGE_LABELS");
  EXPECT_EQ(exports_of(module), names);
}

TEST(PageEvents, HoldsTheFinalStagesAndALabelForEveryStageInOrder) {
  const std::string module = generated_asset("events.js");
  std::string finals;
  for (std::string_view stage : events::final_stages())
    finals += (finals.empty() ? "" : ",") + json::quote(stage);
  EXPECT_THAT(module,
              testing::HasSubstr("export const FINAL_STAGES = Object.freeze([" + finals + "]);\n"));
  const auto labels = json_after(module, kStageLabelsIntro, '}');
  ASSERT_TRUE(labels);
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& [stage, label] : labels->members) listed.emplace_back(stage, label.string);
  std::vector<std::pair<std::string, std::string>> expected;
  for (std::string_view stage : events::page_stages()) {
    EXPECT_FALSE(events::stage_label(stage).empty()) << stage << " has no label";
    expected.emplace_back(std::string(stage), std::string(events::stage_label(stage)));
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(events::stage_label("no such stage"), "");
}

TEST(PageEvents, NoTwoEventsShareAConstant) {
  std::map<std::string, std::string_view> names;
  for (const events::EventType& event : events::event_types()) {
    const auto [at, fresh] = names.emplace(constant_for(event.name), event.name);
    EXPECT_TRUE(fresh) << event.name << " and " << at->second << " are both " << at->first;
  }
}

TEST(PageEvents, ConstantsFollowTheEventName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"slice-progress", "SLICE_PROGRESS"},
      {"distribute-summary", "DISTRIBUTE_SUMMARY"},
      {"watch", "WATCH"},
      {"tile-2-done", "TILE_2_DONE"},
  };
  for (const auto& [event, constant] : cases) EXPECT_EQ(constant_for(event), constant) << event;
  EXPECT_EQ(stage_constant_for("not_sent"), "STAGE_NOT_SENT");
}

// A stage constant must not stand for an event, nor two stages share one.
TEST(PageEvents, NoStageSharesAConstant) {
  std::map<std::string, std::string_view> names;
  for (const events::EventType& event : events::event_types())
    names.emplace(constant_for(event.name), event.name);
  for (std::string_view stage : events::page_stages()) {
    const auto [at, fresh] = names.emplace(stage_constant_for(stage), stage);
    EXPECT_TRUE(fresh) << stage << " and " << at->second << " are both " << at->first;
  }
}

}  // namespace
}  // namespace velmora::pagegen
