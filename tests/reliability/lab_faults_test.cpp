// Devices that flood the scan or vanish in the middle of an exchange, inside a namespace lab:
// the scan still ends within its window and lists each address once, and an exchange with a
// device that vanished ends with the promised error text within its limit. Skips without root.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "common/sys_error.hpp"
#include "console_kit.hpp"
#include "discovery/discovery.hpp"
#include "lab_kit.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// 20 devices each answer one probe with 250 copies of an invalid and a valid reply: 10,000
// datagrams for one scan.
TEST(ScanFlood, TenThousandRepliesListEachDeviceOnce) {
  Lab lab({"--devices", "20", "--all-args",
           "--discovery-copies 250 --discovery-payload hello --discovery-payload {\"group\":3}"});
  ENTER_RELIABILITY_LAB(lab);
  const auto start = Clock::now();
  auto found = discovery::scan();
  const auto took = ms_since(start);
  ASSERT_TRUE(found.ok()) << found.error();
  std::set<std::string> addresses;
  for (const auto& device : found->devices) {
    addresses.insert(device.ip);
    EXPECT_EQ(device.group, 3) << device.ip;  // the invalid copies never count
  }
  EXPECT_EQ(found->devices.size(), 20u);
  EXPECT_EQ(addresses.size(), found->devices.size());
  EXPECT_LT(took, 10000) << "the scan outlived its window by far";
  figure("fault case=ScanFlood10000Replies expected=" + json_text("20 devices, each once") +
         " seen=" + json_text(std::to_string(found->devices.size()) + " devices") + " ms=" +
         std::to_string(took) + " receive_buffer=" + std::to_string(found->receive_buffer_bytes));
}

// Device 2 answers late and leaves the network before its answer; the others are listed.
TEST(Vanishing, ADeviceLeavingMidScanIsSimplyNotListed) {
  Lab lab({"--devices", "3", "--device-args", "2", "--discovery-delay 900", "--device-args", "3",
           "--discovery-delay 1200"});
  ENTER_RELIABILITY_LAB(lab);
  std::thread cut([&] {
    std::this_thread::sleep_for(300ms);
    in_device(lab, 2, "ip link set eth0 down");
  });
  const auto start = Clock::now();
  auto found = discovery::scan();
  const auto took = ms_since(start);
  cut.join();
  ASSERT_TRUE(found.ok()) << found.error();
  std::vector<std::string> listed;
  for (const auto& device : found->devices) listed.push_back(device.ip);
  EXPECT_EQ(listed, (std::vector<std::string>{lab.address(1), lab.address(3)}));
  EXPECT_LT(took, 10000);
  figure("fault case=DeviceVanishesMidScan expected=" + json_text("the other 2 devices") +
         " seen=" + json_text(std::to_string(listed.size()) + " devices") +
         " ms=" + std::to_string(took));
}

// A device that leaves while the console waits for its reply line; afterwards commands to it
// fail at the connect limit and the other devices are served as usual.
TEST(Vanishing, ADeviceLeavingMidQueryEndsAtTheReceiveLimit) {
  Lab lab({"--devices", "2", "--device-args", "1", "--delay-query 1500"});
  ENTER_RELIABILITY_LAB(lab);
  ReliabilityConsole console;
  const std::string query = R"(","cmdJson":"{\"cmd\":\"LIST_FILES\"}"})";
  std::thread cut([&] {
    std::this_thread::sleep_for(500ms);
    in_device(lab, 1, "ip link set eth0 down");
  });
  auto start = Clock::now();
  auto answer = console.run("send_tcp_query", R"({"ip":")" + lab.address(1) + query, 30s);
  const auto query_took = ms_since(start);
  cut.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "error: 读取回复失败：" + system_error_text(EAGAIN));
  figure("fault case=DeviceVanishesMidQuery expected=" +
         json_text("error: 读取回复失败：" + system_error_text(EAGAIN)) +
         " seen=" + json_text(*answer) + " ms=" + std::to_string(query_took));

  start = Clock::now();
  answer =
      console.run("send_tcp_command",
                  R"({"ip":")" + lab.address(1) + R"(","cmdJson":"{\"cmd\":\"SHOW_INFO\"}"})", 30s);
  const auto command_took = ms_since(start);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "error: 连接超时：connection timed out");
  figure("fault case=CommandToVanishedDevice expected=" +
         json_text("error: 连接超时：connection timed out") + " seen=" + json_text(*answer) +
         " ms=" + std::to_string(command_took));
  EXPECT_EQ(console.run("send_tcp_query", R"({"ip":")" + lab.address(2) + query, 30s), "[]");
}

}  // namespace
}  // namespace velmora::testing
