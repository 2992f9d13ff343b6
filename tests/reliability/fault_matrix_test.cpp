// SPDX-License-Identifier: MIT
// What a misbehaving device does to the console, one row per fault: the operator must get one of
// the error texts the console promises for that step, within the step's time limit, and the
// console must go on serving other devices. Each row prints a FIGURE line for RELIABILITY.md.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sys_error.hpp"
#include "reliability_kit.hpp"
#include "support/command_runner.hpp"
#include "support/devsim_process.hpp"
#include "support/scratch_dir.hpp"

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTimedOut = system_error_text(EAGAIN);
const std::string kReset = system_error_text(ECONNRESET);
const std::string kPipe = system_error_text(EPIPE);

std::string upload_args(const DevsimProcess& device, const std::filesystem::path& file) {
  return R"({"ip":")" + device.address() + R"(","filePath":)" + json_text(file.string()) + "}";
}

std::string query_args(const DevsimProcess& device) {
  return R"({"ip":")" + device.address() + R"(","cmdJson":"{\"cmd\":\"LIST_FILES\"}"})";
}

struct Fault {
  std::string label;
  std::vector<std::string> devsim_args;
  std::string command;                // send_file_to_device or send_tcp_query
  std::uint64_t file_size = 0;        // for uploads
  std::set<std::string> acceptable;   // every text the console may answer at this step
  std::chrono::milliseconds limit{};  // the step's own limit (0: none beyond the exchange)
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.label;
}

class FaultMatrix : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultMatrix, AnswersWithAPromisedTextWithinTheLimit) {
  const Fault& f = GetParam();
  DevsimProcess device(f.devsim_args);
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  CommandRunner console;
  const std::string args = f.command == "send_file_to_device"
                               ? upload_args(device, write_file(dir / "clip.bin", f.file_size, 7))
                               : query_args(device);

  const auto start = Clock::now();
  // A hang check, not a speed check: far beyond any limit of the exchange.
  const auto answer = console.text_within(f.command, args, f.limit + 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(answer.has_value()) << "no answer within " << (f.limit + 30s).count() << " ms";
  EXPECT_TRUE(f.acceptable.contains(*answer)) << "seen: " << *answer;
  if (f.limit.count() > 0) {
    EXPECT_GE(took, f.limit - 50ms) << "a limit was cut short";
  }

  std::string expected;
  for (const auto& text : f.acceptable) expected += (expected.empty() ? "" : " | ") + text;
  figure("fault case=" + f.label + " expected=" + json_text(expected) +
         " seen=" + json_text(answer->substr(0, 120)) + " ms=" + std::to_string(took.count()));
}

std::vector<Fault> faults() {
  const std::string upload = "send_file_to_device";
  const std::string query = "send_tcp_query";
  constexpr std::uint64_t kBig = 64ULL << 20;  // more than the socket buffers hold
  return {
      {"UploadCloseAfterName",
       {"--upload-close-at", "name"},
       upload,
       1000,
       {"error: 板子拒绝接收，原因：", "error: 等待板子准备信号超时：" + kReset, "error: " + kPipe,
        "error: " + kReset},
       0ms},
      {"UploadCloseInsteadOfReady",
       {"--upload-close-at", "ready", "--ready-reply", ""},
       upload,
       1000,
       {"error: 板子拒绝接收，原因：", "error: 等待板子准备信号超时：" + kReset},
       0ms},
      {"UploadCloseAfterReady",
       {"--upload-close-at", "ready"},
       upload,
       kBig,
       {"error: 传输中断：" + kReset, "error: 传输中断：" + kPipe},
       0ms},
      {"UploadCloseMidData",
       {"--upload-close-at", "data:1000000"},
       upload,
       kBig,
       {"error: 传输中断：" + kReset, "error: 传输中断：" + kPipe},
       0ms},
      {"UploadCloseBeforeConfirming",
       {"--upload-close-at", "final"},
       upload,
       1 << 20,
       {"error: 板子未返回确认信息即断开连接", "error: 等待板子落盘确认超时或中断：" + kReset},
       0ms},
      {"UploadNoReady",
       {"--no-ready-reply"},
       upload,
       1000,
       {"error: 等待板子准备信号超时：" + kTimedOut},
       5000ms},
      {"UploadNoConfirmation",
       {"--no-final-reply"},
       upload,
       1 << 20,
       {"error: 等待板子落盘确认超时或中断：" + kTimedOut},
       10000ms},
      {"UploadDeviceStopsTakingBytes",
       {"--upload-stall-after", "1048576"},
       upload,
       kBig,
       {"error: 传输中断：" + kTimedOut},
       30000ms},
      {"QueryEndlessLine",
       {"--query-mode", "endless"},
       query,
       0,
       {"error: 读取回复失败：reply line longer than 1048576 bytes"},
       0ms},
      {"QuerySilentDevice",
       {"--query-mode", "none"},
       query,
       0,
       {"error: 读取回复失败：" + kTimedOut},
       3000ms},
      {"QueryCloseWithoutReply", {"--query-mode", "close"}, query, 0, {""}, 0ms},
  };
}

INSTANTIATE_TEST_SUITE_P(Devsim, FaultMatrix, ::testing::ValuesIn(faults()),
                         [](const auto& instance) { return instance.param.label; });

// A device that stops reading mid-upload: the data phase has no overall limit (only 30 s without
// any progress end it), so the upload waits on that device alone while the console keeps serving
// others; once the device goes away, the upload ends with the transfer error at once.
TEST(StalledUpload, WaitsOnlyForThatDeviceAndEndsWhenItGoesAway) {
  DevsimProcess stalled({"--upload-stall-after", "1048576"});
  DevsimProcess healthy;
  ASSERT_TRUE(stalled.started()) << stalled.error();
  ASSERT_TRUE(healthy.started()) << healthy.error();
  ScratchDir dir;
  CommandRunner console;
  const auto start = Clock::now();
  auto upload = console.start("send_file_to_device",
                              upload_args(stalled, write_file(dir / "big.bin", 64ULL << 20, 3)));

  ASSERT_TRUE(stalled.wait_for_event(
      [](const json::Node& e) { return DevsimProcess::member(e, "result") == "fault"; }, 20s));
  // Meanwhile the other device is served as usual, inline and in the background.
  EXPECT_EQ(console.text_within("send_tcp_query", query_args(healthy), 10s), "[]");
  auto other = console.start("send_file_to_device",
                             upload_args(healthy, write_file(dir / "small.bin", 70000, 4)));
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome_text(other.get()), "文件发送成功并已安全存入板子！");

  std::this_thread::sleep_for(5s);
  const bool still_waiting = upload.wait_for(0s) != std::future_status::ready;
  stalled.stop();
  ASSERT_EQ(upload.wait_for(30s), std::future_status::ready) << "the upload outlived its device";
  const std::string seen = outcome_text(upload.get());
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(seen == "error: 传输中断：" + kReset || seen == "error: 传输中断：" + kPipe) << seen;
  figure("fault case=UploadDeviceStopsReading expected=" +
         json_text("error: 传输中断：{} once the device goes away") + " seen=" + json_text(seen) +
         " ms=" + std::to_string(took) +
         " still_waiting_after_stall=" + (still_waiting ? "yes" : "no"));
}

// A device that answers a query one byte a second, each within the 3-second receive limit. The
// query runs on the window's thread, so the whole reply line has a deadline of its own: the
// 18-byte reply would take 18 seconds, the query gives up after 10.
TEST(SlowDevice, AQueryGivesUpOnADrippingReplyAfterItsDeadline) {
  DevsimProcess device({"--query-drip", "1000", "--query-reply", "[1,2,3,4,5,6,7,8]\\n"});
  ASSERT_TRUE(device.started()) << device.error();
  CommandRunner console;
  const auto start = Clock::now();
  const auto answer = console.text_within("send_tcp_query", query_args(device), 60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const std::string seen = answer ? *answer : "(no answer within 60 s)";
  const std::string expected = "error: 读取回复失败：reply not complete within 10 seconds";
  EXPECT_EQ(seen, expected);
  figure("fault case=QuerySlowDrip1BytePerSecond expected=" + json_text(expected) +
         " seen=" + json_text(seen) + " ms=" + std::to_string(took.count()));
}

}  // namespace
}  // namespace velmora::test_support
