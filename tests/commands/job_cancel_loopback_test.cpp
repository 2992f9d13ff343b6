// SPDX-License-Identifier: MIT
// cancel_job stops every background command through the engine: an upload to a device that reads
// slowly, a snapshot apply to devices that never accept, and FFmpeg (a stand-in that never ends)
// for slice_video and video_preview. Each answers with the kind cancelled; a job with a progress
// event ends with one final event {"jobId","stage":"cancelled","message"} and nothing after it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "protocol/ports.hpp"
#include "snapshot/snapshot.hpp"
#include "support/devsim_process.hpp"
#include "support/hosts.hpp"
#include "support/scratch_dir.hpp"
#include "support/snapshot_entry.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test_support::DevsimProcess;
using test_support::RecordingHost;
using test_support::ScratchDir;

class JobCancel : public ::testing::Test {
 protected:
  JobCancel() { register_all_commands(table_); }

  std::shared_future<CommandOutcome> start(std::string_view name, const json::Value& args) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = promise->get_future().share();
    table_.engine().submit(Face::local, name, *arguments_from_value(args),
                           [promise](CommandOutcome o) { promise->set_value(std::move(o)); });
    return answer;
  }

  // Waits until an event of the job has come (or `limit` has passed).
  bool wait_for_event(std::string_view text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : host_.events())
        if (e.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Cancels `job`, expects the cancelled answer and, with a progress event, the final event last.
  void cancel_and_check(const std::string& job, std::shared_future<CommandOutcome> answer,
                        const std::string& progress_event) {
    std::promise<CommandOutcome> cancelled;
    table_.engine().submit(Face::local, "cancel_job",
                           *arguments_from_value(json::Object{{"jobId", job}}),
                           [&](CommandOutcome o) { cancelled.set_value(std::move(o)); });
    auto cancel_answer = cancelled.get_future().get();
    ASSERT_TRUE(cancel_answer.ok()) << cancel_answer.error();
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready) << job << " did not end";
    const CommandOutcome& outcome = answer.get();
    ASSERT_FALSE(outcome.ok()) << job;
    EXPECT_EQ(outcome.kind(), FailureKind::cancelled) << job << ": " << outcome.error();
    std::this_thread::sleep_for(300ms);  // anything the job would still emit
    std::vector<std::string> of_job;
    for (const auto& e : host_.events())
      if (e.find("\"jobId\":\"" + job + "\"") != std::string::npos) of_job.push_back(e);
    if (progress_event.empty()) {
      EXPECT_TRUE(of_job.empty()) << ::testing::PrintToString(of_job);
      return;
    }
    ASSERT_FALSE(of_job.empty());
    EXPECT_EQ(of_job.back(), progress_event + R"( {"jobId":")" + job +
                                 R"(","stage":"cancelled","message":")" + outcome.error() + "\"}");
    for (std::size_t i = 0; i + 1 < of_job.size(); ++i)
      EXPECT_EQ(of_job[i].find("\"stage\":\"cancelled\""), std::string::npos) << of_job[i];
  }

  ScratchDir scratch_{"velmora-cancel"};
  RecordingHost host_;
  CommandTable table_{host_};
};

TEST_F(JobCancel, AnUploadIsClosedBeforeItsLastByte) {
  DevsimProcess device(std::vector<std::string>{"--upload-pace", "1024:50"});
  ASSERT_TRUE(device.started()) << device.error();
  const auto file = scratch_.write("show.mp4", std::string(1 << 20, 'x'), 0644);
  auto answer =
      start("send_file_to_device",
            json::Object{{"ip", device.address()}, {"filePath", file.string()}, {"jobId", "up"}});
  ASSERT_TRUE(wait_for_event(R"("jobId":"up")"));
  cancel_and_check("up", answer, "upload-progress");
  EXPECT_FALSE(std::filesystem::exists(device.storage() / "show.mp4"));
}

// Before it connects, an upload job says so with the address it connects to, so a dashboard
// sees what it waits for (a connect to an address nobody answers takes minutes to fail); the
// job's record has the stage as the event goes out. A job the caller did not name and the
// window's upload send the events they always did.
class StageReadingHost final : public test_support::NullHost {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex);
    std::string line = std::string(event) + " " + json::write_compact(payload);
    if (engine != nullptr)
      if (const auto job = engine->find_job("up")) line += " | " + job->stage;
    lines.push_back(std::move(line));
  }
  Engine* engine = nullptr;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(UploadJob, SaysItIsConnectingAndWhereBeforeItConnects) {
  // A loopback address nobody listens on: refused at once, after the first event.
  const std::string ip = "127.0.0." + std::to_string(50 + ::getpid() % 150);
  const std::string address = ip + ":" + std::to_string(protocol::upload_port);
  ScratchDir scratch{"velmora-connecting"};
  const auto file = scratch.write("show.mp4", "x", 0644);
  const struct {
    Face face;
    bool named;
    bool connecting;
  } cases[] = {
      {Face::http, true, true},
      {Face::local, true, true},
      {Face::http, false, false},
      {Face::window, true, false},
  };
  for (const auto& c : cases) {
    StageReadingHost host;
    CommandTable table(host);
    register_all_commands(table);
    host.engine = &table.engine();
    json::Object args{{"ip", ip}, {"filePath", file.string()}};
    if (c.named) args.emplace("jobId", "up");
    std::promise<CommandOutcome> answer;
    table.engine().open(c.face, std::make_shared<DirectPoster>());
    table.engine().submit(c.face, "send_file_to_device", *arguments_from_value(args),
                          [&](CommandOutcome o) { answer.set_value(std::move(o)); });
    const CommandOutcome outcome = answer.get_future().get();
    ASSERT_FALSE(outcome.ok());
    std::lock_guard lock(host.mutex);
    const std::string connecting = R"(upload-progress {"address":")" + address +
                                   R"(","current":0,"ip":")" + ip +
                                   R"(","jobId":"up","message":"正在连接 )" + address +
                                   R"(...","stage":"connecting","total":0} | connecting)";
    if (c.connecting) {
      ASSERT_EQ(host.lines.size(), 2u) << ::testing::PrintToString(host.lines);
      EXPECT_EQ(host.lines[0], connecting);
      EXPECT_NE(host.lines[1].find(R"("stage":"failed")"), std::string::npos) << host.lines[1];
    } else {
      for (const std::string& line : host.lines)
        EXPECT_EQ(line.find("connecting"), std::string::npos) << line;
    }
  }
}

TEST_F(JobCancel, ASnapshotApplyStopsBeforeTheDevicesNotYetBegun) {
  DevsimProcess device(std::vector<std::string>{"--no-accept"});
  ASSERT_TRUE(device.started()) << device.error();
  snapshot::SnapshotConfig config{"1.0", "2024-05-01T08:30:15+00:00", 4, 1, 20, {}};
  for (int col = 1; col <= 20; ++col)
    config.devices.push_back(test_support::snapshot_entry(device.address(), 1, col, 25, false, true,
                                                          1.0F, 1.0F, 1.0F, 1.0F, 2.2F));
  auto answer = start(
      "apply_snapshot",
      json::Record{{"snapshot", snapshot::to_json(config)}, {"dryRun", false}, {"jobId", "apply"}});
  ASSERT_TRUE(wait_for_event(R"("jobId":"apply")"));
  cancel_and_check("apply", answer, "apply-progress");
}

// A stand-in FFmpeg and ffprobe that never end, found through PATH.
class NeverEndingFfmpeg : public JobCancel {
 protected:
  void SetUp() override {
    const auto bin = scratch_.mkdir("bin");
    for (const char* name : {"ffmpeg", "ffprobe"})
      scratch_.write(std::string("bin/") + name, "#!/bin/sh\nexec sleep 60\n", 0755);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    video_ = scratch_.write("take.mp4", "not really a video", 0644);
  }
  std::filesystem::path video_;
};

TEST_F(NeverEndingFfmpeg, SliceVideoEndsFfmpegAndIsCancelled) {
  auto answer = start("slice_video", json::Record{{"inputPath", video_.string()},
                                                  {"prefix", "t"},
                                                  {"group", 1},
                                                  {"rows", 1},
                                                  {"cols", 2},
                                                  {"blendPct", 20},
                                                  {"outWidth", 320},
                                                  {"outHeight", 180},
                                                  {"jobId", "cut"}});
  std::this_thread::sleep_for(500ms);
  ASSERT_NE(answer.wait_for(0s), std::future_status::ready) << "ended before the cancel";
  cancel_and_check("cut", answer, "slice-progress");
}

TEST_F(NeverEndingFfmpeg, VideoPreviewEndsFfprobeAndIsCancelled) {
  auto answer = start("video_preview",
                      json::Record{{"path", video_.string()}, {"width", 160}, {"jobId", "peek"}});
  std::this_thread::sleep_for(500ms);
  ASSERT_NE(answer.wait_for(0s), std::future_status::ready) << "ended before the cancel";
  cancel_and_check("peek", answer, "");
}

}  // namespace
}  // namespace velmora
