// SPDX-License-Identifier: MIT
// Global broadcasts and the connect limit for real, inside a namespace lab of simulated devices:
// what every device receives from a broadcast, and the connect limit against an address that
// never answers. Skips without root.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/command_runner.hpp"
#include "support/lab.hpp"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(GlobalBroadcast, EveryDeviceReceivesTheDatagram) {
  Lab lab({"--devices", "4"});
  ENTER_LAB(lab);
  CommandRunner console;
  EXPECT_EQ(console.text("broadcast_global_command", R"({"cmd":"PLAY","prefix":"GLOBAL"})"),
            "广播指令已发送");
  EXPECT_EQ(console.text("broadcast_global_command", R"({"cmd":"PA\"USE","prefix":""})"),
            "广播指令已发送");
  EXPECT_EQ(console.text("broadcast_global_command", R"({"cmd":"STOP"})"),
            "error: invalid args `prefix` for command `broadcast_global_command`: command "
            "broadcast_global_command missing required key prefix");
  EXPECT_EQ(console.text("broadcast_global_command", R"({"cmd":"BLACKOUT","prefix":"GLOBAL"})"),
            "广播指令已发送");
  const std::vector<std::string> expected{R"({"cmd":"PLAY","prefix":"GLOBAL"})",
                                          R"({"cmd":"PA\"USE","prefix":""})",
                                          R"({"cmd":"BLACKOUT","prefix":"GLOBAL"})"};
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(lab.wait_for_datagrams(k, 3), expected) << "device " << k;
}

TEST(ConnectLimit, AnAddressThatNeverAnswers) {
  Lab lab({"--devices", "1"});
  ENTER_LAB(lab);
  ASSERT_TRUE(lab.pin_black_hole());
  CommandRunner console;
  const std::string ip = Lab::black_hole;
  struct Case {
    const char* command;
    std::string args;
    std::chrono::milliseconds limit;
  };
  for (const Case& c :
       {Case{"send_tcp_command", R"({"ip":")" + ip + R"(","cmdJson":"{}"})", 1000ms},
        Case{"send_tcp_query", R"({"ip":")" + ip + R"(","cmdJson":"{}"})", 2000ms},
        Case{"send_device_config",
             R"({"ip":")" + ip + R"(","config":[2,3,1,2,20,true,false,1,1,1,1,2.2,1,0,0,false]})",
             1000ms}}) {
    const auto start = Clock::now();
    EXPECT_EQ(console.text(c.command, c.args), "error: 连接超时：connection timed out")
        << c.command;
    // The limit is never cut short (how far past it the call returns is not asserted).
    EXPECT_GE(Clock::now() - start, c.limit) << c.command;
  }
  // A device of the lab still answers a command over the bridge.
  EXPECT_EQ(
      console.text("send_tcp_command", R"({"ip":")" + lab.address(1) + R"(","cmdJson":"{}"})"),
      "指令发送成功");
}

}  // namespace
}  // namespace velmora::test_support
