// SPDX-License-Identifier: MIT
// Devices that flood the scan or vanish in the middle of an exchange, inside a namespace lab:
// the scan still ends within its window and lists each address once, and an exchange with a
// device that vanished ends with the promised error text within its limit. Skips without root.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "common/sys_error.hpp"
#include "discovery/discovery.hpp"
#include "reliability_kit.hpp"
#include "support/command_runner.hpp"
#include "support/lab.hpp"
#include "support/scratch_dir.hpp"

namespace velmora::test_support {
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
  ENTER_LAB(lab);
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
  ENTER_LAB(lab);
  std::thread cut([&] {
    std::this_thread::sleep_for(300ms);
    lab.device_exec(2, "ip link set eth0 down");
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
  ENTER_LAB(lab);
  CommandRunner console;
  const std::string query = R"(","cmdJson":"{\"cmd\":\"LIST_FILES\"}"})";
  std::thread cut([&] {
    std::this_thread::sleep_for(500ms);
    lab.device_exec(1, "ip link set eth0 down");
  });
  auto start = Clock::now();
  auto answer = console.text_within("send_tcp_query", R"({"ip":")" + lab.address(1) + query, 30s);
  const auto query_took = ms_since(start);
  cut.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "error: 读取回复失败：" + system_error_text(EAGAIN));
  figure("fault case=DeviceVanishesMidQuery expected=" +
         json_text("error: 读取回复失败：" + system_error_text(EAGAIN)) +
         " seen=" + json_text(*answer) + " ms=" + std::to_string(query_took));

  start = Clock::now();
  answer = console.text_within(
      "send_tcp_command",
      R"({"ip":")" + lab.address(1) + R"(","cmdJson":"{\"cmd\":\"SHOW_INFO\"}"})", 30s);
  const auto command_took = ms_since(start);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "error: 连接超时：connection timed out");
  figure("fault case=CommandToVanishedDevice expected=" +
         json_text("error: 连接超时：connection timed out") + " seen=" + json_text(*answer) +
         " ms=" + std::to_string(command_took));
  EXPECT_EQ(console.text_within("send_tcp_query", R"({"ip":")" + lab.address(2) + query, 30s),
            "[]");
}

// Waits until device K's event log holds a line containing `needle`.
bool device_logged(const Lab& lab, int k, const std::string& needle,
                   std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream log(lab.events(k));
    for (std::string line; std::getline(log, line);)
      if (line.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The data phase of an upload has no limit of its own: a device that is alive but stops reading
// holds it (see the fault matrix). A device that leaves the network does not: the kernel gives up
// on the unanswered segments and the write fails. The console's namespace here retries 3 times
// instead of 15 (about 15 minutes), so the test sees the same path in seconds.
TEST(Vanishing, ADeviceLeavingMidUploadEndsTheTransfer) {
  Lab lab({"--devices", "2", "--device-args", "1", "--upload-stall-after 1048576"});
  ENTER_LAB(lab);
  std::ofstream("/proc/sys/net/ipv4/tcp_retries2") << 3;
  ScratchDir dir;
  CommandRunner console;
  auto upload_to = [&](int k, const std::filesystem::path& file) {
    return console.start("send_file_to_device", R"({"ip":")" + lab.address(k) + R"(","filePath":)" +
                                                    json_text(file.string()) + "}");
  };
  const auto start = Clock::now();
  auto upload = upload_to(1, write_file(dir / "big.bin", 64ULL << 20, 5));
  ASSERT_TRUE(device_logged(lab, 1, R"("result":"fault")", 20s)) << "the device never stalled";
  lab.device_exec(1, "ip link set eth0 down");
  ASSERT_EQ(upload.wait_for(120s), std::future_status::ready) << "the upload outlived its device";
  const std::string seen = outcome_text(upload.get());
  const auto took = ms_since(start);
  const std::string expected = "error: 传输中断：" + system_error_text(ETIMEDOUT);
  EXPECT_EQ(seen, expected);
  figure("fault case=DeviceVanishesMidUpload expected=" + json_text(expected) +
         " seen=" + json_text(seen) + " ms=" + std::to_string(took) + " tcp_retries2=3");
  // The other device is served as usual.
  auto other = upload_to(2, write_file(dir / "small.bin", 70000, 6));
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome_text(other.get()), "文件发送成功并已安全存入板子！");
}

}  // namespace
}  // namespace velmora::test_support
