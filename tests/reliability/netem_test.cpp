// SPDX-License-Identifier: MIT
// Scans, commands, queries and uploads over a lab whose every link loses 5 % of the packets and
// delays each by 200 ms, in both directions. Each request ends with success or with an error text
// promised for its step, within its limits; what succeeded really arrived. Long: runs only with
// VELMORA_RELIABILITY=1 (and root).
//
// Kernels built without sch_netem (tc answers "Specified qdisc kind is unknown") cannot delay
// packets at all; there the loss comes from nftables (5 % of what arrives, in the console's and
// in every device's namespace) and the delay is only the devices' own: every reply they
// send (discovery, query, ready, confirmation) waits 200 ms. The figures say which was used.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>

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

constexpr int kDevices = 10;

bool long_runs_enabled() {
  const char* flag = std::getenv("VELMORA_RELIABILITY");
  return flag != nullptr && std::string(flag) == "1";
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string tally(const std::map<std::string, int>& seen) {
  std::string text;
  for (const auto& [answer, count] : seen)
    text += (text.empty() ? "" : "; ") + std::to_string(count) + "x " + answer.substr(0, 60);
  return text;
}

TEST(LossyLink, EveryRequestEndsWithAPromisedAnswer) {
  if (!long_runs_enabled()) GTEST_SKIP() << "long run: set VELMORA_RELIABILITY=1";
  std::string link = "netem delay 200ms loss 5% on every link";
  std::unique_ptr<Lab> lab_holder = std::make_unique<Lab>(std::vector<std::string>{
      "--devices", std::to_string(kDevices), "--netem", "delay 200ms loss 5%"});
  if (lab_holder->skip_reason().empty() &&
      lab_holder->error().find("qdisc kind is unknown") != std::string::npos) {
    lab_holder.reset();
    lab_holder = std::make_unique<Lab>(std::vector<std::string>{
        "--devices", std::to_string(kDevices), "--all-args",
        "--discovery-delay 200 --delay-query 200 --delay-ready 200 --delay-final 200"});
    link =
        "no netem in this kernel: nftables drops 5% on arrival each way, devices reply 200 ms late";
  }
  Lab& lab = *lab_holder;
  ENTER_LAB(lab);
  if (link.starts_with("no netem")) {
    // Dropped on arrival, in every namespace: a packet dropped on its way out would tell the
    // sender (EPERM), which no lost packet does.
    ScratchDir rules_dir;
    const auto rules = rules_dir / "loss.nft";
    std::ofstream(rules) << "table inet velmora_loss {\n"
                            "  chain in { type filter hook input priority 0; "
                            "numgen random mod 100 < 5 drop; }\n"
                            "}\n";
    // This thread is in the console's namespace now; the child process inherits it.
    ASSERT_EQ(std::system(("nft -f '" + rules.string() + "' >/dev/null 2>&1").c_str()), 0)
        << "nft is needed to drop packets here (apt-get install nftables)";
    for (int k = 1; k <= kDevices; ++k)
      ASSERT_EQ(lab.device_exec(k, "nft -f '" + rules.string() + "'"), 0) << "device " << k;
  }
  figure("netem case=Link expected=" + json_text("5% loss, 200 ms delay") +
         " seen=" + json_text(link) + " ms=0");
  std::set<std::string> lab_addresses;
  for (int k = 1; k <= kDevices; ++k) lab_addresses.insert(lab.address(k));

  // Scans: whatever arrives in the window is listed once; lost replies are just not listed.
  std::string scan_counts;
  long long slowest_scan = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto found = discovery::scan();
    slowest_scan = std::max(slowest_scan, ms_since(start));
    ASSERT_TRUE(found.ok()) << found.error();
    std::set<std::string> listed;
    for (const auto& device : found->devices) {
      EXPECT_TRUE(lab_addresses.contains(device.ip)) << device.ip;
      listed.insert(device.ip);
    }
    EXPECT_EQ(listed.size(), found->devices.size());
    scan_counts += (scan_counts.empty() ? "" : ",") + std::to_string(listed.size());
  }
  EXPECT_LT(slowest_scan, 10000);
  figure("netem case=Scan5x expected=" + json_text("up to 10 devices, each once") +
         " seen=" + json_text("found " + scan_counts) + " ms=" + std::to_string(slowest_scan));

  CommandRunner console;
  const std::string timed_out = "error: 连接超时：connection timed out";
  const std::string no_reply = "error: 读取回复失败：" + system_error_text(EAGAIN);

  std::map<std::string, int> commands;
  auto start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    auto answer = console.text_within(
        "send_tcp_command",
        R"({"ip":")" + lab.address(1 + i % kDevices) + R"(","cmdJson":"{\"cmd\":\"SHOW_INFO\"}"})",
        30s);
    ASSERT_TRUE(answer.has_value()) << "command " << i << " never answered";
    EXPECT_TRUE(*answer == "指令发送成功" || *answer == timed_out) << *answer;
    ++commands[*answer];
  }
  figure("netem case=Commands100 expected=" + json_text("指令发送成功 | " + timed_out) +
         " seen=" + json_text(tally(commands)) + " ms=" + std::to_string(ms_since(start)));

  std::map<std::string, int> queries;
  start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    auto answer = console.text_within(
        "send_tcp_query",
        R"({"ip":")" + lab.address(1 + i % kDevices) + R"(","cmdJson":"{\"cmd\":\"LIST_FILES\"}"})",
        30s);
    ASSERT_TRUE(answer.has_value()) << "query " << i << " never answered";
    EXPECT_TRUE(*answer == "[]" || *answer == timed_out || *answer == no_reply) << *answer;
    ++queries[*answer];
  }
  figure("netem case=Queries50 expected=" + json_text("[] | " + timed_out + " | " + no_reply) +
         " seen=" + json_text(tally(queries)) + " ms=" + std::to_string(ms_since(start)));

  // Uploads, two at a time: a success means the device holds the same bytes.
  ScratchDir dir;
  std::map<std::string, int> uploads;
  start = Clock::now();
  for (int pair = 0; pair < 3; ++pair) {
    std::vector<std::pair<int, std::filesystem::path>> sent;
    std::vector<std::shared_future<CommandOutcome>> running;
    for (int j = 0; j < 2; ++j) {
      const int k = 1 + (2 * pair + j) % kDevices;
      auto file = write_file(dir / ("part-" + std::to_string(pair) + std::to_string(j)), 512 * 1024,
                             static_cast<std::uint64_t>(10 * pair + j));
      running.push_back(console.start(
          "send_file_to_device",
          R"({"ip":")" + lab.address(k) + R"(","filePath":)" + json_text(file.string()) + "}"));
      sent.emplace_back(k, file);
    }
    for (std::size_t j = 0; j < running.size(); ++j) {
      ASSERT_EQ(running[j].wait_for(300s), std::future_status::ready) << "an upload hung";
      const std::string seen = outcome_text(running[j].get());
      ++uploads[seen];
      if (seen == "文件发送成功并已安全存入板子！") {
        const auto stored =
            lab.events(sent[j].first).parent_path() / "storage" / sent[j].second.filename();
        EXPECT_EQ(file_digest(stored), file_digest(sent[j].second)) << stored;
      } else {
        EXPECT_TRUE(seen.starts_with("error: 等待板子准备信号超时：") ||
                    seen.starts_with("error: 等待板子落盘确认超时或中断：") ||
                    seen.starts_with("error: 传输中断："))
            << seen;
      }
    }
  }
  figure("netem case=Uploads6x512KiB expected=" +
         json_text("文件发送成功并已安全存入板子！ (or a promised timeout text)") +
         " seen=" + json_text(tally(uploads)) + " ms=" + std::to_string(ms_since(start)));
}

}  // namespace
}  // namespace velmora::test_support
