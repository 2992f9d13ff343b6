// SPDX-License-Identifier: MIT
// apply_snapshot against simulated devices on loopback: every device gets the single-parameter
// commands of `velmoractl snapshot apply` in their order, of a snapshot that names what it
// captured only those members; a device that cannot be reached fails the apply by name while the
// others are applied; and a dry run sends nothing at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "link/tcp_link.hpp"
#include "support/devsim_process.hpp"
#include "support/hosts.hpp"
#include "support/scratch_dir.hpp"
#include "support/snapshot_entry.hpp"
#include "workflows/snapshots.hpp"

namespace velmora {
namespace {

using test_support::DevsimProcess;
using test_support::RecordingHost;

snapshot::DeviceSnapshot entry(std::string ip, std::int32_t col, float gamma) {
  return test_support::snapshot_entry(std::move(ip), 1, col, 25, false, true, 0.5F, 1.0F, 1.25F,
                                      0.75F, gamma);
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

  CommandOutcome apply_outcome(bool dry_run) {
    const std::string args = json::write_compact(
        json::Record{{"snapshot", snapshot::to_json(config_)}, {"dryRun", dry_run}});
    std::promise<CommandOutcome> promise;
    table_.engine().submit(Face::local, "apply_snapshot", *arguments_from_text(args),
                           [&](CommandOutcome o) { promise.set_value(std::move(o)); });
    return promise.get_future().get();
  }
  std::string apply(bool dry_run) {
    auto outcome = apply_outcome(dry_run);
    return outcome ? json::write_compact(*outcome) : "error: " + outcome.error();
  }

  // The "commands" member as the command writes it for one device.
  std::string commands_json(std::size_t device) {
    const auto plan = workflows::apply_messages(config_);
    json::Array commands;
    for (const auto& message : plan[device].messages) commands.emplace_back(message);
    return json::write_compact(commands);
  }
  // The "unread" member: the commands whose value no scan read.
  std::string unread_json(std::size_t device) {
    const auto plan = workflows::apply_messages(config_);
    return json::write_compact(json::Array(plan[device].unread.begin(), plan[device].unread.end()));
  }

  DevsimProcess first_;
  DevsimProcess second_;
  // Nothing listens there: the connection is refused at once.
  const std::string unreachable_ = "127.0.0.251";
  snapshot::SnapshotConfig config_{"1.0", "2024-05-01T08:30:15+00:00", 4, 1, 3, {}};
  RecordingHost host_;
  CommandTable table_{host_};
};

// Waits until the device logged `count` commands (they arrive one connection each).
std::vector<std::string> wait_for_lines(const DevsimProcess& device, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received_lines(device).size() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return received_lines(device);
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The device's whole state, parsed.
json::Node device_state(const DevsimProcess& device) {
  auto state = link::send_query(device.address(), R"({"cmd":"DEVSIM_STATE"})");
  EXPECT_TRUE(state) << state.error();
  auto parsed = json::parse(state ? *state : "{}");
  EXPECT_TRUE(parsed) << *state;
  return parsed ? *parsed : json::Node{};
}

double number(const json::Node& object, std::string_view member) {
  const json::Node* node = object.find(member);
  if (node == nullptr) return -1;
  if (node->kind == json::Node::Kind::integer) return static_cast<double>(node->integer);
  return node->floating;
}

TEST_F(ApplySnapshot, OneUnreachableDeviceFailsTheApplyByNameWhileTheOthersAreApplied) {
  const auto outcome = apply_outcome(false);
  const auto plan = workflows::apply_messages(config_);
  // Commands get no reply and the device serves each connection on its own, so its log holds
  // them in the order they were served; the sending order is the library's, tested there.
  for (std::size_t i : {0U, 2U}) {
    const DevsimProcess& device = i == 0 ? first_ : second_;
    EXPECT_EQ(sorted(wait_for_lines(device, plan[i].messages.size())), sorted(plan[i].messages))
        << device.address();
  }

  ASSERT_FALSE(outcome.ok()) << json::write_compact(*outcome);
  EXPECT_EQ(outcome.kind(), FailureKind::partial) << kind_name(outcome.kind());
  EXPECT_TRUE(
      outcome.error().starts_with("快照应用失败：1/3 台设备失败（" + unreachable_ + "：连接超时："))
      << outcome.error();
  EXPECT_TRUE(outcome.error().ends_with("），2 台已应用")) << outcome.error();
  EXPECT_EQ(outcome.error().find(first_.address()), std::string::npos) << outcome.error();

  // The device took the settings, not just the lines.
  const json::Node state = device_state(first_);
  EXPECT_EQ(number(state, "group_id"), 4);
  EXPECT_EQ(number(state, "matrix_cols"), 3);
  ASSERT_NE(state.find("show_red_zone"), nullptr);
  EXPECT_TRUE(state.find("show_red_zone")->boolean);

  // Each device's own result stays in its progress event.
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

TEST_F(ApplySnapshot, WhenNoDeviceCanBeReachedTheApplyFailsAsUnreachable) {
  config_.devices = {entry(unreachable_, 1, 2.2F), entry("127.0.0.252", 2, 2.2F)};
  const auto outcome = apply_outcome(false);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.kind(), FailureKind::unreachable) << kind_name(outcome.kind());
  for (const std::string& ip : {unreachable_, std::string("127.0.0.252")})
    EXPECT_NE(outcome.error().find(ip + "：连接超时："), std::string::npos) << outcome.error();
  EXPECT_TRUE(outcome.error().starts_with("快照应用失败：2/2 台设备失败（")) << outcome.error();
  EXPECT_TRUE(outcome.error().ends_with("），0 台已应用")) << outcome.error();
}

// A snapshot taken from a scan holds no colour calibration: applying it puts the device back in
// its place and curve and leaves feathering, red zone, gains and brightness as they are.
TEST_F(ApplySnapshot, ACapturedSnapshotLeavesWhatItNeverMeasuredUntouched) {
  const std::vector<std::string> calibration{R"({"cmd":"SET_COLOR_R","colorR":0.3})",
                                             R"({"cmd":"SET_BRIGHTNESS","brightness":0.6})",
                                             R"({"cmd":"SET_ENABLE_FEATHER","enableFeather":true})",
                                             R"({"cmd":"SET_SHOW_RED_ZONE","showRedZone":false})"};
  for (const auto& message : calibration)
    ASSERT_TRUE(link::send_command(first_.address(), message)) << message;
  ASSERT_EQ(wait_for_lines(first_, calibration.size()).size(), calibration.size());

  config_.devices = {entry(first_.address(), 2, 1.8F)};
  config_.captured = workflows::scanned_members();
  const auto outcome = apply_outcome(false);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const std::vector<std::string> sent{
      R"({"cmd":"SET_GROUP_ID","groupId":4})", R"({"cmd":"SET_MATRIX_ROWS","rows":1})",
      R"({"cmd":"SET_MATRIX_COLS","cols":3})", R"({"cmd":"SET_SELF_ROW","row":1})",
      R"({"cmd":"SET_SELF_COL","col":2})",     R"({"cmd":"SET_BLEND_PCT","blendPct":25})",
      R"({"cmd":"SET_GAMMA","gamma":1.8})",
  };
  EXPECT_EQ(json::write_compact(*outcome),
            R"([{"ip":")" + first_.address() + R"(","commands":)" +
                json::write_compact(json::Array(sent.begin(), sent.end())) +
                R"(,"unread":[],"result":"ok"}])");
  auto expected = calibration;
  expected.insert(expected.end(), sent.begin(), sent.end());
  EXPECT_EQ(sorted(wait_for_lines(first_, expected.size())), sorted(expected));

  const json::Node state = device_state(first_);
  EXPECT_FLOAT_EQ(static_cast<float>(number(state, "color_r")), 0.3F);
  EXPECT_FLOAT_EQ(static_cast<float>(number(state, "brightness")), 0.6F);
  EXPECT_FLOAT_EQ(static_cast<float>(number(state, "gamma")), 1.8F);
  EXPECT_EQ(number(state, "self_col"), 2);
  ASSERT_NE(state.find("enable_feather"), nullptr);
  EXPECT_TRUE(state.find("enable_feather")->boolean);
  EXPECT_FALSE(state.find("show_red_zone")->boolean);
}

TEST_F(ApplySnapshot, ADryRunSendsNothing) {
  const std::string result = apply(true);
  EXPECT_EQ(result, R"([{"ip":")" + first_.address() + R"(","commands":)" + commands_json(0) +
                        R"(,"unread":)" + unread_json(0) + R"(,"result":"ok"},{"ip":")" +
                        unreachable_ + R"(","commands":)" + commands_json(1) + R"(,"unread":)" +
                        unread_json(1) + R"(,"result":"ok"},{"ip":")" + second_.address() +
                        R"(","commands":)" + commands_json(2) + R"(,"unread":)" + unread_json(2) +
                        R"(,"result":"ok"}])");
  for (const DevsimProcess* device : {&first_, &second_}) {
    ASSERT_TRUE(query_logged(*device)) << device->address();
    EXPECT_EQ(received_lines(*device), std::vector<std::string>{R"({"cmd":"LIST_FILES"})"})
        << device->address();
    EXPECT_EQ(device->log_events().size(), 1U) << device->address();
  }
  // Each device's event names what it would receive.
  const std::vector<std::string> events = host_.events();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], R"(apply-progress {"col":1,"current":1,"error":"","failedCommand":"",)"
                       R"("ip":")" +
                           first_.address() + R"(","message":"快照预演：)" + first_.address() +
                           " 将收到 SET_GROUP_ID、SET_MATRIX_ROWS、SET_MATRIX_COLS、SET_SELF_ROW、"
                           "SET_SELF_COL、SET_BLEND_PCT、SET_ENABLE_FEATHER、SET_SHOW_RED_ZONE、"
                           "SET_COLOR_R、SET_COLOR_G、SET_COLOR_B、SET_BRIGHTNESS、SET_GAMMA"
                           R"(（未发送）","row":1,"sent":13,"total":3})");
}

// A stored snapshot applied by its name (OSC's cue) is noted in the wall record as the apply it is,
// with the face that asked: never a dry run, whatever its arguments leave out.
TEST_F(ApplySnapshot, AStoredSnapshotAppliedByNameIsNotedInTheWallRecord) {
  test_support::ScratchDir dir;
  host_.set_data_dir(dir.path());
  config_.devices = {entry(first_.address(), 1, 1.8F)};
  auto saved = snapshot::save(dir.path(), config_.group_id, config_.matrix_rows,
                              config_.matrix_cols, config_.devices, std::nullopt,
                              snapshot::SaveOptions{std::string("show"), false});
  ASSERT_TRUE(saved) << saved.error();
  table_.engine().open(Face::osc, std::make_shared<DirectPoster>());
  std::promise<CommandOutcome> applied;
  table_.engine().submit(Face::osc, "apply_stored_snapshot",
                         *arguments_from_text(R"({"filename":"show"})"),
                         [&](CommandOutcome o) { applied.set_value(std::move(o)); });
  const auto outcome = applied.get_future().get();
  ASSERT_TRUE(outcome) << outcome.error();
  const auto record = table_.engine().call(
      "wall_record", *arguments_from_text(R"({"ip":")" + first_.address() + R"("})"));
  ASSERT_TRUE(record) << record.error();
  const json::Value* gamma = json::member(*json::member(*record, "settings"), "gamma");
  ASSERT_NE(gamma, nullptr) << json::write_compact(*record);
  EXPECT_EQ(json::write_compact(*json::member(*gamma, "source")), R"("snapshot")");
  EXPECT_EQ(json::write_compact(*json::member(*gamma, "face")), R"("osc")");
  EXPECT_EQ(json::write_compact(*json::member(*gamma, "value")), "1.8");
}

}  // namespace
}  // namespace velmora
