// SPDX-License-Identifier: MIT
// The workflows library's distribute job against simulated devices in a namespace lab, with the
// real discovery, FFmpeg, uploads and LIST_FILES. Runs only inside a lab (distribute_lab_test.sh);
// the lab's devices (two columns, so device K sits at row (K-1)/2+1, column (K-1)%2+1):
//   1-4  group 1, a 2 x 2 wall        5  group 2
//   6-7  group 3, a 1 x 2 wall whose device 7 stops reading after 4000 bytes of an upload
//   8-9  group 4, a 1 x 2 wall: device 8 answers LIST_FILES after 1.5 s, device 9 closes every
//        upload after 1000 bytes
// Besides the command line's cases (refusals before cutting, every device verified with its own
// bytes, a failing device retried once and named) it cancels in each stage: nothing is left
// under a tile's real name, locally or on a device, and no FFmpeg outlives the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/tcp_link.hpp"
#include "slicing/child_process.hpp"
#include "slicing/tile_plan.hpp"
#include "support/scratch_dir.hpp"
#include "workflows/distribute.hpp"

namespace velmora::workflows {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lab_devices() {
  std::vector<std::string> ips;
  std::istringstream list(std::getenv("VELMORA_LAB_DEVICES"));
  for (std::string ip; list >> ip;) ips.push_back(ip);
  return ips;
}

fs::path storage_of(int k) {
  return fs::path(std::getenv("VELMORA_LAB_DIR")) / ("dev" + std::to_string(k)) / "storage";
}

// Every file a device holds, temporary ones (".devsim-upload-…") included.
std::vector<std::string> files_of(int k) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(storage_of(k)))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void make_clip(const fs::path& path, const std::string& source, int seconds) {
  auto made = slicing::run_to_completion(
      "ffmpeg",
      {"-nostdin", "-v", "error", "-f", "lavfi", "-i", source + ":rate=30", "-t",
       std::to_string(seconds), "-pix_fmt", "yuv420p", "-y", path.string()},
      true);
  ASSERT_TRUE(made && made->success()) << "could not make " << path;
}

// FFmpeg children of this process still running (the job's are the only ones it starts).
std::vector<pid_t> ffmpeg_children() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = contents(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') found.push_back(std::stoi(pid));
  }
  return found;
}

// Records every stage per device and lets a test act when one is reached.
class Watcher : public DistributeObserver {
 public:
  std::function<void(const std::string& ip, TileState stage)> on_stage;

  void tile_cutting(const TileReport& r) override { note(r.tile.device.ip, r.state); }
  void tile_changed(const TileReport& r) override { note(r.tile.device.ip, r.state); }

  std::vector<TileState> stages(const std::string& ip) {
    std::lock_guard lock(mutex_);
    return stages_[ip];
  }

 private:
  void note(const std::string& ip, TileState stage) {
    {
      std::lock_guard lock(mutex_);
      stages_[ip].push_back(stage);
    }
    if (on_stage) on_stage(ip, stage);
  }
  std::mutex mutex_;
  std::map<std::string, std::vector<TileState>> stages_;
};

// Requests the stop a little after a chosen stage begins, from another thread, as the page's
// cancel button would.
class DelayedStop {
 public:
  DelayedStop(std::stop_source stop, std::chrono::milliseconds delay)
      : stop_(std::move(stop)), delay_(delay) {}
  ~DelayedStop() {
    if (thread_.joinable()) thread_.join();
  }
  void trigger() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
      std::this_thread::sleep_for(delay_);
      stop_.request_stop();
    });
  }

 private:
  std::stop_source stop_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::thread thread_;
};

class DistributeLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("VELMORA_LAB_DIR") == nullptr) return;
    clips_ = new test_support::ScratchDir("velmora-distribute-lab");
    make_clip(clips_->path() / "small.mp4", "testsrc=size=320x180", 1);
    // Cut into 1080p tiles, ten seconds of it keep one FFmpeg run busy for seconds.
    make_clip(clips_->path() / "long.mp4", "testsrc2=size=320x180", 10);
    const auto d = lab_devices();
    for (int k : {6, 7}) place(d[k - 1], 3, 1, k - 5);
    for (int k : {8, 9}) place(d[k - 1], 4, 1, k - 7);
  }
  static void TearDownTestSuite() { delete clips_; }

  void SetUp() override {
    if (std::getenv("VELMORA_LAB_DIR") == nullptr) GTEST_SKIP() << "runs inside a lab only";
    for (int k = 1; k <= 9; ++k)
      for (const auto& name : files_of(k)) fs::remove(storage_of(k) / name);
  }

  // Sends one setting and waits until the device's state shows it: each command has its own
  // connection, and a scan must not overtake the last of them.
  static void set(const std::string& ip, const std::string& cmd, const std::string& key,
                  const std::string& field, int value) {
    const std::string message =
        R"({"cmd":")" + cmd + R"(",")" + key + R"(":)" + std::to_string(value) + "}";
    ASSERT_TRUE(link::send_command(ip, message)) << ip << " " << message;
    const std::string shown = "\"" + field + "\":" + std::to_string(value) + ",";
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      auto state = link::send_query(ip, R"({"cmd":"DEVSIM_STATE"})");
      if (state && state->find(shown) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << ip << " never showed " << shown;
  }
  static void place(const std::string& ip, int group, int row, int col) {
    set(ip, "SET_GROUP_ID", "groupId", "group_id", group);
    set(ip, "SET_SELF_ROW", "row", "self_row", row);
    set(ip, "SET_SELF_COL", "col", "self_col", col);
  }

  // A copy of a clip in a fresh folder: the tiles are written next to it.
  std::string video(const std::string& clip) {
    const auto path = work_.path() / "show.mp4";
    fs::copy_file(clips_->path() / clip, path, fs::copy_options::overwrite_existing);
    return path.string();
  }

  DistributeSummary run(std::int32_t group, const std::string& clip,
                        std::optional<std::int32_t> blend = 20, std::stop_token stop = {},
                        std::int32_t width = 160, std::int32_t height = 96) {
    DistributeRequest request;
    request.video = video(clip);
    request.group = group;
    request.width = width;
    request.height = height;
    request.blend = blend;
    RoleServices services(slicing::process_lookup_places(std::nullopt));
    return DistributeJob(services, watcher_).run(request, std::move(stop));
  }

  std::vector<std::string> tiles_on_disk() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_.path()))
      if (entry.path().filename() != "show.mp4") names.push_back(entry.path().filename());
    return names;
  }

  static std::string tile_name(int index, int cols, int group) {
    return slicing::tile_file_name("show", (index - 1) / cols + 1, (index - 1) % cols + 1, group,
                                   index);
  }

  static inline test_support::ScratchDir* clips_ = nullptr;
  test_support::ScratchDir work_{"velmora-distribute-work"};
  Watcher watcher_;
  const std::vector<std::string> d_ = lab_devices();
};

TEST_F(DistributeLab, AWallWithADuplicateOrAHoleIsRefusedBeforeAnythingIsCut) {
  place(d_[3], 1, 1, 1);
  auto summary = run(1, "small.mp4");
  ASSERT_TRUE(summary.refusal);
  const auto claim = summary.refusal->substr(0, summary.refusal->find('\n'));
  EXPECT_TRUE(claim.starts_with("tile (1,1) is claimed by 2 devices: ") &&
              claim.find(d_[0]) != std::string::npos && claim.find(d_[3]) != std::string::npos)
      << *summary.refusal;

  place(d_[3], 9, 2, 2);
  summary = run(1, "small.mp4");
  place(d_[3], 1, 2, 2);
  ASSERT_TRUE(summary.refusal);
  EXPECT_NE(summary.refusal->find("the 2 x 2 wall of group 1 has no device at (2,2)"),
            std::string::npos)
      << *summary.refusal;
  EXPECT_TRUE(tiles_on_disk().empty());
  for (int k = 1; k <= 5; ++k) EXPECT_TRUE(files_of(k).empty()) << k;
}

TEST_F(DistributeLab, DevicesThatDisagreeOnTheBlendAreRefusedWhenNoneIsGiven) {
  set(d_[1], "SET_BLEND_PCT", "blendPct", "blend_pct", 10);
  const auto summary = run(1, "small.mp4", std::nullopt);
  set(d_[1], "SET_BLEND_PCT", "blendPct", "blend_pct", 20);
  ASSERT_TRUE(summary.refusal);
  EXPECT_NE(summary.refusal->find("report different blend widths"), std::string::npos);
  EXPECT_TRUE(tiles_on_disk().empty());
}

TEST_F(DistributeLab, EachDeviceStoresAndListsTheTileCutForItsPlace) {
  const auto summary = run(1, "small.mp4", std::nullopt);  // the devices' common 20 %
  ASSERT_FALSE(summary.refusal) << *summary.refusal;
  EXPECT_TRUE(summary.succeeded());
  EXPECT_EQ(summary.blend, 20);
  for (int k = 1; k <= 4; ++k) {
    const std::string name = tile_name(k, 2, 1);
    ASSERT_EQ(files_of(k), std::vector<std::string>{name}) << k;
    EXPECT_EQ(contents(storage_of(k) / name), contents(work_.path() / name)) << k;
    EXPECT_EQ(watcher_.stages(d_[k - 1]),
              (std::vector<TileState>{TileState::cutting, TileState::cut, TileState::uploading,
                                      TileState::verifying, TileState::done}))
        << k;
  }
  EXPECT_TRUE(files_of(5).empty());
}

TEST_F(DistributeLab, ADeviceThatBreaksEveryUploadIsTriedTwiceAndNamed) {
  const auto summary = run(4, "small.mp4");
  EXPECT_FALSE(summary.succeeded());
  ASSERT_EQ(summary.tiles.size(), 2U);
  EXPECT_EQ(summary.tiles[0].state, TileState::done);
  EXPECT_EQ(summary.tiles[1].tile.device.ip, d_[8]);
  EXPECT_EQ(summary.tiles[1].state, TileState::failed);
  EXPECT_EQ(summary.tiles[1].attempts, 2);
  EXPECT_EQ(files_of(8), std::vector<std::string>{tile_name(1, 2, 4)});
  EXPECT_TRUE(files_of(9).empty());
}

TEST_F(DistributeLab, ACancelDuringTheScanCutsNothing) {
  std::stop_source stop;
  stop.request_stop();
  const auto summary = run(1, "small.mp4", 20, stop.get_token());
  EXPECT_TRUE(summary.cancelled);
  EXPECT_FALSE(summary.succeeded());
  EXPECT_TRUE(tiles_on_disk().empty());
}

TEST_F(DistributeLab, ACancelWhileCuttingEndsFfmpegAndLeavesNoTile) {
  std::stop_source stop;
  DelayedStop later(stop, std::chrono::milliseconds(800));
  watcher_.on_stage = [&](const std::string&, TileState stage) {
    if (stage == TileState::cutting) later.trigger();
  };
  const auto started = Clock::now();
  const auto summary = run(1, "long.mp4", 20, stop.get_token(), 1920, 1080);
  EXPECT_TRUE(summary.cancelled);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8)) << "the cut was not stopped";
  EXPECT_TRUE(ffmpeg_children().empty());
  EXPECT_TRUE(tiles_on_disk().empty()) << tiles_on_disk().front();
  for (const auto& tile : summary.tiles) EXPECT_NE(tile.state, TileState::done);
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(files_of(k).empty()) << k;
}

TEST_F(DistributeLab, ACancelWhileUploadingClosesTheUploadAndTheDeviceKeepsNothing) {
  std::stop_source stop;
  DelayedStop later(stop, std::chrono::milliseconds(500));
  watcher_.on_stage = [&](const std::string& ip, TileState stage) {
    if (ip == d_[6] && stage == TileState::uploading) later.trigger();
  };
  const auto started = Clock::now();
  const auto summary = run(3, "small.mp4", 20, stop.get_token());
  EXPECT_TRUE(summary.cancelled);
  // Device 7 never reads the rest: without the cancel the upload would hang.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
  ASSERT_EQ(summary.tiles.size(), 2U);
  EXPECT_EQ(summary.tiles[1].state, TileState::cancelled);
  EXPECT_EQ(summary.tiles[1].attempts, 1) << "a cancelled upload is not retried";
  // The device drops its temporary file once the connection is gone.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!files_of(7).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(files_of(7).empty()) << files_of(7).front();
  for (const auto& name : files_of(6))
    EXPECT_EQ(contents(storage_of(6) / name), contents(work_.path() / name)) << "half a tile";
}

TEST_F(DistributeLab, ACancelWhileVerifyingKeepsOnlyWholeTiles) {
  std::stop_source stop;
  DelayedStop later(stop, std::chrono::milliseconds(300));
  watcher_.on_stage = [&](const std::string& ip, TileState stage) {
    if (ip == d_[7] && stage == TileState::verifying) later.trigger();
  };
  const auto summary = run(4, "small.mp4", 20, stop.get_token());
  EXPECT_TRUE(summary.cancelled);
  EXPECT_FALSE(summary.succeeded());
  for (int k : {8, 9})
    for (const auto& name : files_of(k))
      EXPECT_EQ(contents(storage_of(k) / name), contents(work_.path() / name)) << k << " " << name;
  EXPECT_TRUE(files_of(9).empty());
}

}  // namespace
}  // namespace velmora::workflows
