// The events declared beside the commands: every emitting command is in the table, and what a
// command emits has the declared name and payload members.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "commands/events.hpp"
#include "support/command_runner.hpp"

namespace velmora {
namespace {

TEST(DeclaredEvents, NameOnlyCommandsOfTheTableOnce) {
  testing::CommandRunner console;
  std::set<std::string_view> names;
  for (const events::EventType& event : events::event_types()) {
    EXPECT_TRUE(names.insert(event.name).second) << "declared twice: " << event.name;
    EXPECT_FALSE(event.payload.empty()) << event.name;
    EXPECT_FALSE(event.commands.empty()) << event.name;
    for (std::string_view command : event.commands)
      EXPECT_NE(console.table().find(command), nullptr) << event.name << " names " << command;
  }
  EXPECT_EQ(
      events::emitted_by("distribute_video"),
      (std::vector<std::string_view>{events::kSliceProgress, events::kDistributePlan,
                                     events::kDistributeProgress, events::kDistributeSummary}));
  EXPECT_TRUE(events::emitted_by("send_tcp_command").empty());
}

// A dry run of a snapshot sends nothing, and emits one apply-progress per device.
TEST(DeclaredEvents, EmittedPayloadsHaveTheDeclaredMembers) {
  testing::CommandRunner console;
  const std::string device =
      R"({"ip":"127.0.0.1","row":1,"col":1,"blend_pct":20,"enable_feather":true,)"
      R"("show_red_zone":false,"color_r":1,"color_g":1,"color_b":1,"brightness":1,"gamma":2.2})";
  const std::string snapshot = R"({"version":"1.0","timestamp":"t","group_id":1,)"
                               R"("matrix_rows":1,"matrix_cols":2,"devices":[)" +
                               device + "," + device + "]}";
  const auto answer =
      console.start("apply_snapshot", R"({"snapshot":)" + snapshot + R"(,"dryRun":true})");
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
    EXPECT_EQ(members, std::set<std::string>(found->payload.begin(), found->payload.end())) << line;
    ++checked;
  }
  EXPECT_EQ(checked, 2u);
}

}  // namespace
}  // namespace velmora
