// apply_snapshot against simulated devices on loopback: every device gets the single-parameter
// commands of `velmoractl snapshot apply` in their order, a device that cannot be reached is
// reported by name while the others are applied, and a dry run sends nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/registry.hpp"
#include "link/tcp_link.hpp"
#include "support/devsim_process.hpp"
#include "support/hosts.hpp"
#include "workflows/snapshots.hpp"

namespace velmora {
namespace {

using testing::DevsimProcess;
using testing::RecordingHost;

snapshot::DeviceSnapshot entry(std::string ip, std::int32_t col, float gamma) {
  return {std::move(ip), 1, col, 25, false, true, 0.5F, 1.0F, 1.25F, 0.75F, gamma};
}

// The "line" of every TCP command the device logged.
std::vector<std::string> received_lines(const DevsimProcess& device) {
  std::vector<std::string> lines;
  for (const auto& event : device.log_events())
    if (DevsimProcess::member(event, "event") == "command")
      lines.push_back(DevsimProcess::member(event, "line"));
  return lines;
}

// Asks the device for its file list and waits until its log shows the query: everything the
// device received before it is in the log by then.
bool query_logged(const DevsimProcess& device) {
  if (!link::send_query(device.address(), R"({"cmd":"LIST_FILES"})")) return false;
  return device
      .wait_for_event([](const json::Node& e) {
        return DevsimProcess::member(e, "line") == R"({"cmd":"LIST_FILES"})";
      })
      .has_value();
}

class ApplySnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all_commands(table_);
    ASSERT_TRUE(first_.started()) << first_.error();
    ASSERT_TRUE(second_.started()) << second_.error();
    config_.devices = {entry(first_.address(), 1, 1.8F), entry(unreachable_, 2, 2.2F),
                       entry(second_.address(), 3, 2.4F)};
  }

  std::string apply(bool dry_run) {
    const std::string args = json::write_compact(
        json::Record{{"snapshot", snapshot::to_json(config_)}, {"dryRun", dry_run}});
    std::promise<CommandOutcome> promise;
    table_.dispatch("apply_snapshot", *arguments_from_text(args),
                    [&](CommandOutcome o) { promise.set_value(std::move(o)); });
    auto outcome = promise.get_future().get();
    return outcome ? json::write_compact(*outcome) : "error: " + outcome.error();
  }

  // The "commands" member as the command writes it for one device.
  std::string commands_json(std::size_t device) {
    const auto plan = workflows::apply_messages(config_);
    json::Array commands;
    for (const auto& message : plan[device].messages) commands.emplace_back(message);
    return json::write_compact(commands);
  }

  DevsimProcess first_;
  DevsimProcess second_;
  // Nothing listens there: the connection is refused at once.
  const std::string unreachable_ = "127.0.0.251";
  snapshot::SnapshotConfig config_{"1.0", "2024-05-01T08:30:15+00:00", 4, 1, 3, {}};
  RecordingHost host_;
  CommandTable table_{host_};
};

TEST_F(ApplySnapshot, AppliesEveryReachableDeviceAndNamesTheOneThatFailed) {
  const std::string result = apply(false);
  const auto plan = workflows::apply_messages(config_);
  // Commands get no reply and the device serves each connection on its own, so its log holds
  // them in the order they were served; the sending order is the library's, tested there.
  auto sorted = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  for (std::size_t i : {0U, 2U}) {
    const DevsimProcess& device = i == 0 ? first_ : second_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received_lines(device).size() < plan[i].messages.size() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sorted(received_lines(device)), sorted(plan[i].messages)) << device.address();
  }

  auto parsed = json::parse(result);
  ASSERT_TRUE(parsed.ok()) << result;
  const auto& items = parsed->items;
  ASSERT_EQ(items.size(), 3U) << result;
  EXPECT_EQ(items[0].find("result")->string, "ok");
  EXPECT_EQ(items[2].find("result")->string, "ok");
  EXPECT_EQ(items[1].find("ip")->string, unreachable_);
  EXPECT_TRUE(items[1].find("result")->string.starts_with("连接超时：")) << result;
  EXPECT_TRUE(result.starts_with(R"([{"ip":")" + first_.address() + R"(","commands":)" +
                                 commands_json(0) + R"(,"result":"ok"})"))
      << result;

  // The device took the settings, not just the lines.
  auto state = link::send_query(first_.address(), R"({"cmd":"DEVSIM_STATE"})");
  ASSERT_TRUE(state) << state.error();
  for (const char* fragment : {R"("group_id":4)", R"("matrix_cols":3)", R"("show_red_zone":true)"})
    EXPECT_NE(state->find(fragment), std::string::npos) << fragment << " in " << *state;

  const std::vector<std::string> events = host_.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], R"(apply-progress {"col":)" + std::to_string(plan[0].col) +
                           R"(,"current":1,"error":"","failedCommand":"","ip":")" +
                           first_.address() + R"(","message":"快照应用：)" + first_.address() +
                           R"( 成功","row":)" + std::to_string(plan[0].row) + R"(,"sent":)" +
                           std::to_string(plan[0].messages.size()) + R"(,"total":3})");
  // The device that failed: where it stopped and why, for a view that reports each device.
  ASSERT_TRUE(events[1].starts_with("apply-progress ")) << events[1];
  auto failed = json::parse(std::string_view(events[1]).substr(sizeof("apply-progress")));
  ASSERT_TRUE(failed.ok()) << events[1];
  EXPECT_EQ(failed->find("current")->unsigned_integer + failed->find("current")->integer, 2U);
  EXPECT_EQ(failed->find("ip")->string, unreachable_);
  EXPECT_TRUE(
      failed->find("message")->string.starts_with("快照应用失败：" + unreachable_ + "：连接超时："))
      << events[1];
  EXPECT_EQ(failed->find("failedCommand")->string, plan[1].messages.front());
  EXPECT_TRUE(failed->find("error")->string.starts_with("连接超时：")) << events[1];
  EXPECT_EQ(failed->find("sent")->integer + failed->find("sent")->unsigned_integer, 0U);
  EXPECT_NE(events[2].find(R"("current":3,)"), std::string::npos) << events[2];
}

TEST_F(ApplySnapshot, ADryRunSendsNothing) {
  const std::string result = apply(true);
  EXPECT_EQ(result, R"([{"ip":")" + first_.address() + R"(","commands":)" + commands_json(0) +
                        R"(,"result":"ok"},{"ip":")" + unreachable_ + R"(","commands":)" +
                        commands_json(1) + R"(,"result":"ok"},{"ip":")" + second_.address() +
                        R"(","commands":)" + commands_json(2) + R"(,"result":"ok"}])");
  for (const DevsimProcess* device : {&first_, &second_}) {
    ASSERT_TRUE(query_logged(*device)) << device->address();
    EXPECT_EQ(received_lines(*device), std::vector<std::string>{R"({"cmd":"LIST_FILES"})"})
        << device->address();
    EXPECT_EQ(device->log_events().size(), 1U) << device->address();
  }
  EXPECT_EQ(host_.events().size(), 3U);
}

}  // namespace
}  // namespace velmora
