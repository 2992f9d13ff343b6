// SPDX-License-Identifier: MIT
// Scans for real, inside a namespace lab of simulated devices: which replies are listed and in
// what order, and a burst that loses none. Skips without root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "discovery/discovery.hpp"
#include "support/command_runner.hpp"
#include "support/lab.hpp"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;

TEST(Scan, ListsFirstValidRepliesInArrivalOrder) {
  const std::string long_reply = R"({"pad":")" + std::string(1100, 'x') + R"("})";
  Lab lab(
      {"--devices", "15", "--device-args", "1", "--group 2 --master --blend 15 --gamma 2.4",
       "--device-args", "2", "--discovery-payload hello", "--device-args", "3",
       "--discovery-payload \\xff\\xfe", "--device-args", "4", "--discovery-payload []",
       "--device-args", "5",
       R"(--discovery-payload {"group":2.0,"row":4294967297,"col":-3,"isMaster":1,"blendPct":"20","gamma":2})",
       "--device-args", "6", R"(--discovery-payload {"group":5} --discovery-payload {"group":6})",
       "--device-args", "7", R"(--discovery-payload nope --discovery-payload {"group":7})",
       "--device-args", "8", "--no-discovery-reply", "--device-args", "9",
       "--discovery-delay 300 --group 9", "--device-args", "10", "--discovery-delay 700 --group 10",
       // Arrives after the 1.5 s window, while the receive begun after device 10 still waits.
       "--device-args", "11", "--discovery-delay 1800 --group 11",
       // Arrives after the scan has returned.
       "--device-args", "12", "--discovery-delay 6000 --group 12", "--device-args", "13",
       "--discovery-payload " + long_reply, "--device-args", "14",
       R"(--discovery-payload {"group":14}\0)", "--device-args", "15",
       R"(--discovery-payload {"group":15}\n --discovery-copies 3)"});
  ENTER_LAB(lab);

  CommandRunner console;
  CommandOutcome outcome = console.run("scan_devices", "{}");
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const std::string text = json::write_compact(*outcome);
  auto parsed = json::parse(text);
  const auto& devices = parsed.value();
  ASSERT_EQ(devices.kind, json::Node::Kind::array) << text;

  std::map<std::string, std::string> by_ip;  // address -> the device's object as written
  std::vector<std::string> order;
  for (const json::Node& d : devices.items) {
    std::string ip = d.find("ip")->string;
    EXPECT_EQ(by_ip.count(ip), 0u) << ip << " listed twice in " << text;
    by_ip[ip] = json::write_compact(json::to_value(d));
    order.push_back(ip);
  }
  // The written form keeps field order; compare whole objects, sliced out of the result text.
  auto written = [&](int k) {
    auto at = text.find(R"({"ip":")" + lab.address(k) + "\"");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('}', at) - at + 1);
  };
  const std::string a = "{\"ip\":\"";
  EXPECT_EQ(written(1),
            a + lab.address(1) +
                R"(","group":2,"row":1,"col":1,"isMaster":true,"blendPct":15,"gamma":2.4})");
  EXPECT_EQ(written(4),
            a + lab.address(4) +
                R"(","group":1,"row":1,"col":1,"isMaster":false,"blendPct":20,"gamma":2.2})");
  EXPECT_EQ(written(5),
            a + lab.address(5) +
                R"(","group":1,"row":1,"col":-3,"isMaster":false,"blendPct":20,"gamma":2.0})");
  EXPECT_EQ(written(6),
            a + lab.address(6) +
                R"(","group":5,"row":1,"col":1,"isMaster":false,"blendPct":20,"gamma":2.2})");
  EXPECT_EQ(written(7),
            a + lab.address(7) +
                R"(","group":7,"row":1,"col":1,"isMaster":false,"blendPct":20,"gamma":2.2})");
  EXPECT_EQ(written(15),
            a + lab.address(15) +
                R"(","group":15,"row":1,"col":1,"isMaster":false,"blendPct":20,"gamma":2.2})");
  for (int k : {9, 10, 11})
    EXPECT_THAT(written(k), ::testing::HasSubstr("\"group\":" + std::to_string(k) + ",")) << k;

  const std::set<std::string> listed(order.begin(), order.end());
  std::set<std::string> expected;
  for (int k : {1, 4, 5, 6, 7, 9, 10, 11, 15}) expected.insert(lab.address(k));
  EXPECT_EQ(listed, expected) << text;

  // The delayed devices come last, in the order their replies arrived.
  ASSERT_EQ(order.size(), 9u) << text;
  EXPECT_EQ(order[6], lab.address(9)) << text;
  EXPECT_EQ(order[7], lab.address(10)) << text;
  EXPECT_EQ(order[8], lab.address(11)) << text;

  // One probe, exactly the 14 bytes, reached even the device that keeps quiet.
  EXPECT_EQ(lab.wait_for_datagrams(8, 1), std::vector<std::string>{"WHO_IS_VELMORA"});
}

TEST(Scan, EmptyNetworkIsAnEmptyList) {
  Lab lab({"--devices", "2", "--all-args", "--no-discovery-reply"});
  ENTER_LAB(lab);
  CommandRunner console;
  EXPECT_EQ(console.text("scan_devices", "{}"), "[]");
  EXPECT_EQ(lab.wait_for_datagrams(2, 1), std::vector<std::string>{"WHO_IS_VELMORA"});
}

TEST(Scan, BurstOf250RepliesIsNotDropped) {
  Lab lab({"--devices", "250", "--cols", "25", "--ready-timeout", "120"});
  ENTER_LAB(lab);
  // A longer window than the command's, so a simulator slowed by a busy machine still answers
  // in time: what is under test is that no reply of the burst is lost on the way in, not how
  // fast 250 simulated devices answer (bench/devices measures the real 1.5 s scan).
  discovery::ScanOptions options;
  options.window = 6000ms;
  auto found = discovery::scan(options);
  ASSERT_TRUE(found.ok()) << found.error();
  std::cout << "receive buffer granted: " << found->receive_buffer_bytes << " bytes\n";
  // The kernel caps the request at net.core.rmem_max and doubles it; 1 MiB holds ~1,200 replies.
  EXPECT_GE(found->receive_buffer_bytes, 1 << 20);
  EXPECT_EQ(found->devices.size(), 250u);
  std::set<std::string> distinct;
  for (const auto& d : found->devices) distinct.insert(d.ip);
  EXPECT_EQ(distinct.size(), found->devices.size());
}

}  // namespace
}  // namespace velmora::test_support
