// The page's event names as the build writes them (assets/events.js in the build tree, what the
// window embeds and the page tests load): one constant for each event the commands declare, and
// the declared list with each event's payload members, in declaration order.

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
  ASSERT_EQ(page_modules().size(), 2u);
  for (const PageModule& module : page_modules()) {
    SCOPED_TRACE(std::string(module.file));
    const std::string text = generated_asset(module.file);
    ASSERT_FALSE(text.empty()) << "the build wrote no such file";
    EXPECT_EQ(text, module.text()) << "the file is older than velmora-pagegen";
    EXPECT_EQ(page_module_named(module.file), &module);
  }
  EXPECT_EQ(page_module_named("version.js"), nullptr) << "the configure step writes version.js";
}

// The exported constants of the module, by name, in its order.
std::vector<std::pair<std::string, std::string>> constants_of(const std::string& module) {
  static const std::regex constant(R"re(^export const ([A-Za-z_][A-Za-z0-9_]*) = "([^"]*)";$)re",
                                   std::regex::multiline);
  std::vector<std::pair<std::string, std::string>> found;
  for (std::sregex_iterator it(module.begin(), module.end(), constant), stop; it != stop; ++it)
    found.emplace_back((*it)[1], (*it)[2]);
  return found;
}

struct Declared {
  std::string name;
  std::vector<std::string> payload;
  bool operator==(const Declared&) const = default;
};

// The declared list the module holds, read back from its text.
std::vector<Declared> declared_list_of(const std::string& module) {
  const auto parsed = json_after(module, kEventsIntro, ']');
  if (!parsed) return {};
  std::vector<Declared> list;
  for (const json::Node& node : parsed->items) {
    EXPECT_EQ(node.members.size(), 2u) << "an event carries its name and payload only";
    Declared event;
    if (const json::Node* name = node.find("name")) event.name = name->string;
    if (const json::Node* payload = node.find("payload"))
      for (const json::Node& member : payload->items) event.payload.push_back(member.string);
    list.push_back(event);
  }
  return list;
}

TEST(PageEvents, ExportsOneConstantForEachDeclaredEventAndNothingElse) {
  const std::string module = generated_asset("events.js");
  ASSERT_FALSE(module.empty()) << "the build wrote no events.js";
  std::vector<std::pair<std::string, std::string>> expected;
  for (const events::EventType& event : events::event_types())
    expected.emplace_back(constant_for(event.name), std::string(event.name));
  EXPECT_THAT(constants_of(module), testing::ElementsAreArray(expected));
  // Beside the names, only the declared list is exported.
  std::vector<std::string> exports;
  static const std::regex exported(R"re(^export const ([A-Za-z_][A-Za-z0-9_]*))re",
                                   std::regex::multiline);
  for (std::sregex_iterator it(module.begin(), module.end(), exported), stop; it != stop; ++it)
    exports.push_back((*it)[1]);
  EXPECT_EQ(exports.size(), expected.size() + 1);
  EXPECT_THAT(exports, testing::Contains("EVENT_TYPES"));
}

TEST(PageEvents, HoldsTheDeclaredEventsWithTheirPayloadMembersInOrder) {
  std::vector<Declared> expected;
  for (const events::EventType& event : events::event_types())
    expected.push_back({std::string(event.name),
                        std::vector<std::string>(event.payload.begin(), event.payload.end())});
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(declared_list_of(generated_asset("events.js")), expected);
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
}

}  // namespace
}  // namespace velmora::pagegen
