// SPDX-License-Identifier: MIT
// The events declared beside the commands: every emitting command is in the table, what a
// command emits has the declared name and payload members, and the stage names are one list
// that the catalogue lists, each with its own label.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "commands/catalogue.hpp"
#include "commands/events.hpp"
#include "support/command_runner.hpp"

namespace velmora {
namespace {

TEST(DeclaredEvents, NameOnlyCommandsOfTheTableOnce) {
  test_support::CommandRunner console;
  std::set<std::string_view> names;
  for (const events::EventType& event : events::event_types()) {
    EXPECT_TRUE(names.insert(event.name).second) << "declared twice: " << event.name;
    EXPECT_FALSE(event.payload.empty()) << event.name;
    EXPECT_FALSE(event.commands.empty()) << event.name;
    for (std::string_view command : event.commands)
      EXPECT_NE(console.table().find(command), nullptr) << event.name << " names " << command;
  }
  EXPECT_EQ(events::emitted_by("distribute_video"),
            (std::vector<std::string_view>{events::kSliceProgress, events::kDistributePlan,
                                           events::kDistributeProgress, events::kDistributeSummary,
                                           events::kWallRecordProblem}));
  // A short command emits only what the wall record has to tell.
  EXPECT_EQ(events::emitted_by("send_tcp_command"),
            std::vector<std::string_view>{events::kWallRecordProblem});
  EXPECT_TRUE(events::emitted_by("wall_status").empty());
}

// A dry run of a snapshot sends nothing, and emits one apply-progress per device; as a job, with
// every declared member (jobId comes only with one), then its final event.
TEST(DeclaredEvents, EmittedPayloadsHaveTheDeclaredMembers) {
  test_support::CommandRunner console;
  const std::string device =
      R"({"ip":"127.0.0.1","row":1,"col":1,"blend_pct":20,"enable_feather":true,)"
      R"("show_red_zone":false,"color_r":1,"color_g":1,"color_b":1,"brightness":1,"gamma":2.2})";
  const std::string snapshot = R"({"version":"1.0","timestamp":"t","group_id":1,)"
                               R"("matrix_rows":1,"matrix_cols":2,"devices":[)" +
                               device + "," + device + "]}";
  const auto answer = console.start(
      "apply_snapshot", R"({"jobId":"dry","snapshot":)" + snapshot + R"(,"dryRun":true})");
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(answer.get().ok()) << answer.get().error();

  const auto& declared = events::event_types();
  std::size_t checked = 0;
  for (const std::string& line : console.host().events()) {
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    auto found = std::find_if(declared.begin(), declared.end(),
                              [&](const events::EventType& e) { return e.name == name; });
    ASSERT_NE(found, declared.end()) << "undeclared event " << name;
    auto payload = json::parse(line.substr(space + 1));
    ASSERT_TRUE(payload.ok()) << line;
    std::set<std::string> members;
    for (const auto& [member, value] : payload->members) members.insert(member);
    if (members == std::set<std::string>{"jobId", "stage", "message"}) continue;  // the final event
    EXPECT_EQ(members, std::set<std::string>(found->payload.begin(), found->payload.end())) << line;
    ++checked;
  }
  EXPECT_EQ(checked, 2u);
}

TEST(DeclaredStages, OneListWithTheFinalStagesInIt) {
  const auto& tile = events::tile_stages();
  EXPECT_EQ(std::set<std::string_view>(tile.begin(), tile.end()).size(), tile.size());
  for (std::string_view end : events::final_stages())
    EXPECT_NE(std::find(tile.begin(), tile.end(), end), tile.end()) << end;
  EXPECT_EQ(events::final_stage(std::nullopt), events::stage::kDone);
  EXPECT_EQ(events::final_stage(FailureKind::cancelled), events::stage::kCancelled);
  for (FailureKind kind : {FailureKind::partial, FailureKind::unreachable, FailureKind::busy})
    EXPECT_EQ(events::final_stage(kind), events::stage::kFailed) << kind_name(kind);
}

// Every event that carries a "stage" lists its values in the catalogue, and no other does.
TEST(DeclaredStages, TheCatalogueListsTheStagesOfEachEvent) {
  const auto catalogue = event_catalogue();
  const auto* types = catalogue.get_if<json::Array>();
  ASSERT_NE(types, nullptr);
  ASSERT_EQ(types->size(), events::event_types().size());
  for (std::size_t i = 0; i < types->size(); ++i) {
    const events::EventType& declared = events::event_types()[i];
    const auto* entry = (*types)[i].get_if<json::Record>();
    ASSERT_NE(entry, nullptr);
    const json::Value* stages = nullptr;
    for (const auto& [name, value] : *entry)
      if (name == "stages") stages = &value;
    const bool carries_stage =
        declared.name != events::kDistributePlan && declared.name != events::kWallRecordProblem;
    ASSERT_EQ(stages != nullptr, carries_stage) << declared.name;
    if (stages == nullptr) continue;
    std::vector<std::string> listed;
    for (const auto& item : *stages->get_if<json::Array>())
      listed.push_back(*item.get_if<std::string>());
    EXPECT_EQ(listed, std::vector<std::string>(declared.stages.begin(), declared.stages.end()))
        << declared.name;
  }
}

// Every stage a tile passes through has its own label for the operator (the page shows it on the
// wall's cells, from the generated events.js), and a cancelled tile reads as a cancelled request.
TEST(DeclaredStages, EachStageHasItsOwnLabel) {
  std::set<std::string_view> labels;
  for (std::string_view stage : events::tile_stages()) {
    EXPECT_FALSE(events::stage_label(stage).empty()) << stage;
    EXPECT_TRUE(labels.insert(events::stage_label(stage)).second) << stage;
  }
  EXPECT_EQ(events::stage_label(events::stage::kCancelled), events::kCancelledText);
}

}  // namespace
}  // namespace velmora
