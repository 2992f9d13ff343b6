// SPDX-License-Identifier: MIT
// Load and leaks: 10,000 commands and 1,000 queries spread over 20 simulated devices, then 100
// uploads, four at a time, all through the command table as the window uses it. Afterwards the
// process holds the same descriptors and about the same memory as before, every command reached
// its device and every file arrived byte for byte. Long: runs only with VELMORA_RELIABILITY=1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "reliability_kit.hpp"
#include "support/command_runner.hpp"
#include "support/descriptors.hpp"
#include "support/devsim_process.hpp"
#include "support/scratch_dir.hpp"

// ASan keeps freed blocks in a quarantine of up to 256 MiB, which would read as growth here.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=4";
}
#endif

namespace velmora::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 20;
constexpr int kCommands = 10000;
constexpr int kQueries = 1000;
constexpr int kUploads = 100;
constexpr int kUploadsAtOnce = 4;
constexpr std::uint64_t kUploadBytes = 256 * 1024;

bool long_runs_enabled() {
  const char* flag = std::getenv("VELMORA_RELIABILITY");
  return flag != nullptr && std::string(flag) == "1";
}

std::string command_args(const DevsimProcess& device, int i) {
  return R"({"ip":")" + device.address() +
         R"(","cmdJson":"{\"cmd\":\"SET_BLEND_PCT\",\"blendPct\":)" + std::to_string(i % 100) +
         R"(}"})";
}

std::string query_args(const DevsimProcess& device) {
  return R"({"ip":")" + device.address() + R"(","cmdJson":"{\"cmd\":\"LIST_FILES\"}"})";
}

std::string upload_args(const DevsimProcess& device, const std::filesystem::path& file) {
  return R"({"ip":")" + device.address() + R"(","filePath":)" + json_text(file.string()) + "}";
}

// Read line by line without building a document: the test's own allocations should not show in
// the process's memory figures.
std::size_t applied_commands(const DevsimProcess& device) {
  std::ifstream log(device.log_path());
  std::size_t n = 0;
  for (std::string line; std::getline(log, line);)
    n += line.find(R"("event":"command")") != std::string::npos &&
                 line.find(R"("cmd":"SET_BLEND_PCT")") != std::string::npos &&
                 line.find(R"("result":"applied")") != std::string::npos
             ? 1
             : 0;
  return n;
}

TEST(Load, ManyRequestsLeaveNothingBehind) {
  if (!long_runs_enabled()) GTEST_SKIP() << "long run: set VELMORA_RELIABILITY=1";
  std::vector<std::unique_ptr<DevsimProcess>> devices;
  for (int k = 0; k < kDevices; ++k) {
    devices.push_back(std::make_unique<DevsimProcess>());
    ASSERT_TRUE(devices.back()->started()) << devices.back()->error();
  }
  ScratchDir dir;
  CommandRunner console;

  // Warm-up: the first calls allocate what the process keeps for good (locale, resolver,
  // thread stacks); the baseline is taken after them.
  for (int k = 0; k < kDevices; ++k) {
    ASSERT_EQ(console.text_within("send_tcp_command", command_args(*devices[k], 0), 10s),
              "指令发送成功");
    ASSERT_TRUE(console.text_within("send_tcp_query", query_args(*devices[k]), 10s).has_value());
  }
  {
    std::vector<std::shared_future<CommandOutcome>> warm;
    for (int k = 0; k < kUploadsAtOnce; ++k)
      warm.push_back(console.start(
          "send_file_to_device",
          upload_args(*devices[k], write_file(dir / ("warm" + std::to_string(k)), 70000, 99))));
    for (auto& w : warm) ASSERT_EQ(outcome_text(w.get()), "文件发送成功并已安全存入板子！");
  }
  // One pass of the whole load; run three times, so that memory an allocator keeps for reuse after
  // the first pass is told apart from memory that grows with every request.
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  struct Pass {
    std::size_t fds_before = 0, fds_after = 0;
    std::int64_t rss_before = 0, rss_after = 0;
  };
  auto run_pass = [&](int pass) -> Pass {
    Pass p;
    p.fds_before = open_fd_count();
    p.rss_before = resident_kib();
    const auto start = Clock::now();

    int command_failures = 0;
    for (int i = 0; i < kCommands && command_failures <= 5; ++i) {
      auto answer =
          console.text_within("send_tcp_command", command_args(*devices[i % kDevices], i), 10s);
      if (answer != "指令发送成功") {
        ++command_failures;
        ADD_FAILURE() << "command " << i << ": " << answer.value_or("(no answer)");
      }
    }
    const auto commands_done = Clock::now();

    // Nothing lost: every command logged as applied. Commands are not answered by the device,
    // so a slow device (a sanitizer build) may still be working through them, and its queries
    // would wait behind them.
    std::size_t applied = 0;
    for (int k = 0; k < kDevices; ++k) {
      const std::size_t expected = 1 + static_cast<std::size_t>(pass * kCommands / kDevices);
      const auto deadline = Clock::now() + 120s;
      std::size_t seen = applied_commands(*devices[k]);
      while (seen < expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        seen = applied_commands(*devices[k]);
      }
      EXPECT_EQ(seen, expected) << "device " << devices[k]->address();
      applied += seen;
    }
    const auto devices_caught_up = Clock::now();

    int query_failures = 0;
    for (int i = 0; i < kQueries && query_failures <= 5; ++i) {
      auto answer = console.text_within("send_tcp_query", query_args(*devices[i % kDevices]), 10s);
      auto parsed = json::parse(answer.value_or("-"));
      if (!parsed || parsed->kind != json::Node::Kind::array) {
        ++query_failures;
        ADD_FAILURE() << "query " << i << ": " << answer.value_or("(no answer)");
      }
    }
    const auto queries_done = Clock::now();

    std::vector<std::filesystem::path> files;
    for (int i = 0; i < kUploads; ++i)
      files.push_back(
          write_file(dir / ("file-" + std::to_string(pass) + "-" + std::to_string(i) + ".bin"),
                     kUploadBytes, static_cast<std::uint64_t>(1000 * pass + i)));
    const std::size_t events_before = console.host().count("upload-progress");
    int upload_failures = 0;
    for (int first = 0; first < kUploads; first += kUploadsAtOnce) {
      std::vector<std::shared_future<CommandOutcome>> running;
      for (int i = first; i < first + kUploadsAtOnce && i < kUploads; ++i)
        running.push_back(
            console.start("send_file_to_device", upload_args(*devices[i % kDevices], files[i])));
      for (auto& r : running) {
        if (r.wait_for(60s) != std::future_status::ready) {
          ADD_FAILURE() << "an upload never answered";
          ++upload_failures;
          continue;
        }
        const std::string seen = outcome_text(r.get());
        if (seen != "文件发送成功并已安全存入板子！") {
          ++upload_failures;
          ADD_FAILURE() << seen;
        }
      }
    }
    const auto uploads_done = Clock::now();
    p.fds_after = open_fd_count();
    p.rss_after = resident_kib();

    // Nothing lost: every file stored with its bytes.
    int arrived = 0;
    for (int i = 0; i < kUploads; ++i) {
      const auto stored = devices[i % kDevices]->storage() / files[i].filename();
      std::error_code missing;
      if (std::filesystem::file_size(stored, missing) == kUploadBytes &&
          file_digest(stored) == file_digest(files[i]))
        ++arrived;
      else
        ADD_FAILURE() << stored << " differs from " << files[i];
    }
    const std::size_t events = console.host().count("upload-progress") - events_before;

    figure("load pass=" + std::to_string(pass) + " devices=" + std::to_string(kDevices) +
           " commands=" + std::to_string(kCommands) +
           " command_failures=" + std::to_string(command_failures) +
           " commands_applied_total=" + std::to_string(applied - kDevices) +
           " commands_ms=" + std::to_string(ms(commands_done - start)) +
           " devices_caught_up_ms=" + std::to_string(ms(devices_caught_up - commands_done)) +
           " queries=" + std::to_string(kQueries) +
           " query_failures=" + std::to_string(query_failures) +
           " queries_ms=" + std::to_string(ms(queries_done - devices_caught_up)) +
           " uploads=" + std::to_string(kUploads) + " at_once=" + std::to_string(kUploadsAtOnce) +
           " upload_failures=" + std::to_string(upload_failures) + " arrived_same_digest=" +
           std::to_string(arrived) + " upload_events=" + std::to_string(events) +
           " uploads_ms=" + std::to_string(ms(uploads_done - queries_done)) + " fds_before=" +
           std::to_string(p.fds_before) + " fds_after=" + std::to_string(p.fds_after) +
           " rss_kib_before=" + std::to_string(p.rss_before) +
           " rss_kib_after=" + std::to_string(p.rss_after));
    return p;
  };

  const Pass first = run_pass(1);
  const Pass second = run_pass(2);
  const Pass third = run_pass(3);
  EXPECT_EQ(first.fds_after, first.fds_before);
  EXPECT_EQ(second.fds_after, second.fds_before);
  EXPECT_EQ(third.fds_after, third.fds_before);
#if !defined(__SANITIZE_THREAD__)
  // Later passes find the allocator's caches filled: they must not grow like the first.
  // (ThreadSanitizer's shadow memory grows with every address touched; there it is only reported.)
  EXPECT_LT(third.rss_after - third.rss_before, 4 * 1024) << "KiB grown in the third pass";
#endif
}

}  // namespace
}  // namespace velmora::test_support
