// SPDX-License-Identifier: MIT
// The workflows library's jobs with scripted services: a distribution (which tile goes where, one
// retry, what a failed or stopped cut skips), a snapshot apply (a failing device is reported, the
// others still apply) and the listing of stored snapshots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "slicing/tile_plan.hpp"
#include "support/scratch_dir.hpp"
#include "support/snapshot_entry.hpp"
#include "workflows/distribute.hpp"
#include "workflows/snapshots.hpp"

namespace velmora::workflows {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// A device of group 1 with blend 20 and gamma 2.2. All devices made here agree, so a test that
// needs a refusal changes the blend, the group or the place afterwards.
ScannedDevice at(std::string ip, std::int32_t row, std::int32_t col) {
  return ScannedDevice{std::move(ip), 1, row, col, false, 20, 2.2};
}

// A wall of scripted devices: the slicer writes small files named as the real slicer names them,
// uploads "store" the file's size per device, and LIST_FILES answers from that store.
class ScriptedWall : public WallServices {
 public:
  // A complete 2 x 2 wall listed row by row, so the device 10.0.0.n gets tile n. Tests rely on
  // this: removing the last entry leaves (2,2) empty.
  std::vector<ScannedDevice> devices{at("10.0.0.1", 1, 1), at("10.0.0.2", 1, 2),
                                     at("10.0.0.3", 2, 1), at("10.0.0.4", 2, 2)};
  // Counted down by each failed upload. With 1 the retry succeeds; with 2 both attempts fail.
  std::map<std::string, int> upload_failures;  // ip -> uploads that fail before one succeeds
  std::int64_t fail_slicing_at = 0;            // the tile whose cut fails (0: none)
  // Called from slice() once a tile is announced as written, so a stop requested here is seen
  // before the next tile is begun.
  std::function<void(std::int64_t)> after_tile;
  std::function<void(const std::string& ip)> on_upload;  // as each upload starts

  // Lets a test prove that a request was refused before the wall was scanned.
  int scans = 0;

  Outcome<std::vector<ScannedDevice>> scan() override {
    ++scans;
    return devices;
  }

  // Applies the slicer's own rule to a source fixed at 25/1, without opening the video. A request
  // that names no rate therefore ends at 25.
  Outcome<slicing::TileRate> tile_rate(const std::string& /*video*/,
                                       const slicing::FrameRateChoice& choice,
                                       std::stop_token /*stop*/) override {
    return slicing::tile_rate(choice, "25/1");
  }

  // Writes the tiles one after another and tells the watch about each. A stop or the planned
  // failure ends it between tiles, so tiles already announced stay on disk and may be uploading
  // while this returns an error.
  Outcome<std::vector<std::string>> slice(const slicing::SliceRequest& request,
                                          const slicing::SliceWatch& watch,
                                          std::stop_token stop) override {
    last_request = request;
    const auto naming = slicing::output_naming(request.input_path, request.prefix);
    std::vector<std::string> written;
    // Widened before the multiplication, so the product is computed in 64 bits.
    const std::int64_t total = std::int64_t{request.rows} * request.cols;
    for (std::int64_t index = 1; index <= total; ++index) {
      if (stop.stop_requested()) return fail(std::string(slicing::slice_cancelled_text));
      if (index == fail_slicing_at) return fail("切割 tile 时发生错误。");
      // Turns the index, which starts at 1, into a row and a column that start at 1. With two
      // columns index 3 gives 2 / 2 + 1 = 2 and 2 % 2 + 1 = 1, so (2,1).
      const std::int64_t row = (index - 1) / request.cols + 1;
      const std::int64_t col = (index - 1) % request.cols + 1;
      const auto name = slicing::tile_file_name(naming.prefix, row, col, request.group, index);
      const auto path = slicing::join_output_path(naming.directory, name);
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before written() announces it. The size grows with the index (tile 3 has 300 bytes), which
      // lets a test tell which tile a device received.
      std::ofstream(path, std::ios::binary)
          << std::string(static_cast<std::size_t>(100 * index), 'x');
      written.push_back(path);
      watch.starting(slicing::WrittenTile{row, col, index, path});
      watch.progress(ProgressPayload{static_cast<std::uint64_t>(index),
                                     static_cast<std::uint64_t>(total),
                                     slicing::finished_message(name)});
      // Must follow the closing of the file, because an upload may begin from here on while later
      // tiles are still being cut.
      watch.written(slicing::WrittenTile{row, col, index, path});
      if (after_tile) after_tile(index);
    }
    return written;
  }

  Outcome<std::string> upload(const std::string& ip, const std::string& path,
                              const slicing::ProgressSink& progress,
                              std::stop_token stop) override {
    // Runs before the lock and before the stop is checked, so a stop requested by the hook cancels
    // this very upload.
    if (on_upload) on_upload(ip);
    // Uploads run in parallel, and the lists and counters below are shared between them.
    std::lock_guard lock(mutex_);
    // Noted before the stop and the failure are looked at, so the list counts attempts and not
    // stored files.
    uploads.push_back(ip);
    // As the real upload does: a stop abandons it, and the device keeps nothing.
    if (stop.stop_requested()) return fail("上传已取消", FailureKind::cancelled);
    // The lookup adds a zero for an address not set up by the test, so such a device never fails.
    if (upload_failures[ip] > 0) {
      --upload_failures[ip];
      return fail("连接超时：scripted", FailureKind::unreachable);
    }
    // The size is read from the disk, so the store holds what was really written.
    const auto size = fs::file_size(path);
    progress(ProgressPayload{size, size, "sent"});
    stored[ip][fs::path(path).filename().string()] = size;
    return std::string("文件发送成功并已安全存入板子！");
  }

  // Answers in JSON from what upload() stored under the same lock. A device that got nothing
  // answers with an empty array, since the lookup creates an empty entry for it.
  Outcome<std::string> list_files(const std::string& ip) override {
    std::lock_guard lock(mutex_);
    json::Array list;
    for (const auto& [name, size] : stored[ip])
      list.push_back(json::Record{{"name", name}, {"size", size}, {"ip", ip}});
    return json::write_compact(list);
  }

  std::vector<std::string> uploads;
  // By address, then by file name, the size in bytes. A second upload of the same name replaces
  // the entry.
  std::map<std::string, std::map<std::string, std::uint64_t>> stored;
  slicing::SliceRequest last_request;

 private:
  // Guards uploads, stored and upload_failures. A test sets them before the run or reads them
  // after it, and so needs no lock of its own.
  std::mutex mutex_;
};

// Keeps what the job tells its observer. The callbacks about tiles and progress take the lock
// because uploads run side by side; the tests read the fields once run() has returned.
class Recorder : public DistributeObserver {
 public:
  void slice_progress(const ProgressPayload& payload) override {
    std::lock_guard lock(mutex_);
    slice_events.push_back(payload.message);
  }
  void retrying(const TileReport& report) override {
    std::lock_guard lock(mutex_);
    // A set, so it shows which devices were retried and not how often.
    retried.insert(report.tile.device.ip);
  }
  void tile_changed(const TileReport& report) override {
    std::lock_guard lock(mutex_);
    // Each call overwrites the one before, so what remains after the run is the last state the
    // observer was told for that device.
    last_state[report.tile.device.ip] = report.state;
  }
  void cut_planned(const CutSettings& settings) override { cut = settings; }
  std::optional<CutSettings> cut;
  std::vector<std::string> slice_events;
  std::set<std::string> retried;
  std::map<std::string, TileState> last_state;  // by ip, as the observer last heard it

 private:
  std::mutex mutex_;
};

class Distribution : public ::testing::Test {
 protected:
  // The plain request most tests use: group 1 and two uploads at once. No test here writes
  // show.mp4; the slicer of ScriptedWall uses only its path, to name the tiles and find their
  // folder.
  DistributeSummary run(std::stop_token stop = {}) {
    DistributeRequest request;
    request.video = (dir_.path() / "show.mp4").string();
    request.group = 1;
    request.parallel = 2;
    return run(request, stop);
  }
  // Each call makes a new job, but wall_ and recorder_ belong to the fixture, so uploads, scans
  // and events add up when a test runs twice.
  DistributeSummary run(const DistributeRequest& request, std::stop_token stop = {}) {
    DistributeJob job(wall_, recorder_);
    return job.run(request, stop);
  }
  // Finds a tile by its device. An unknown address fails the test but does not end it, so the
  // first tile is returned to have something valid to refer to; the summary must hold at least one
  // tile.
  const TileReport& tile_of(const DistributeSummary& summary, const std::string& ip) {
    for (const auto& tile : summary.tiles)
      if (tile.tile.device.ip == ip) return tile;
    ADD_FAILURE() << "no tile for " << ip;
    return summary.tiles.front();
  }

  ScratchDir dir_;
  ScriptedWall wall_;
  Recorder recorder_;
};

// How the tiles are cut is settled before the plan is told: the source's rate unless another is
// asked for, the runs at once as asked (or as the machine allows), and uploads at least as many
// at once as tiles are cut at once unless told.
TEST_F(Distribution, TheCutIsPlannedAndTheUploadsKeepUpWithIt) {
  // The first group of fields is the request, the second what the plan must say. An empty parallel
  // or rate leaves the choice to the job.
  struct Case {
    const char* what;
    std::optional<int> parallel;
    std::int32_t cut_jobs;
    std::optional<slicing::FrameRateChoice> rate;
    std::int32_t jobs;
    int uploads;
    slicing::TileRate tile_rate;
  };
  // Six cuts at once are asked for in the second row, but the wall has four tiles, so four run. In
  // the third row three cuts run beside a single upload: a number of uploads given in the request
  // is kept, even when it is smaller than the number of cuts.
  const Case cases[] = {
      {"one at a time as asked, the source's rate by default", std::nullopt, 1, std::nullopt, 1, 4,
       slicing::TileRate{"25", 25}},
      {"more cut at once than the default uploads", std::nullopt, 6,
       slicing::FrameRateChoice{false, 50}, 4, 4, slicing::TileRate{"50", 50}},
      {"uploads as told", 1, 3, slicing::FrameRateChoice{false, 30}, 3, 1, slicing::TileRate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DistributeRequest request;
    request.video = (dir_.path() / "show.mp4").string();
    request.group = 1;
    request.parallel = c.parallel;
    request.cut_jobs = c.cut_jobs;
    if (c.rate) request.frame_rate = *c.rate;
    const auto summary = run(request);
    ASSERT_TRUE(summary.succeeded());
    ASSERT_TRUE(recorder_.cut);
    EXPECT_EQ(recorder_.cut->plan.jobs, c.jobs);  // at most the wall's four tiles
    EXPECT_EQ(recorder_.cut->parallel, c.uploads);
    EXPECT_EQ(recorder_.cut->rate, c.tile_rate);
    // The slicer must receive the same jobs and rate that the observer was told, so both sides are
    // checked.
    EXPECT_EQ(wall_.last_request.jobs, c.jobs);
    EXPECT_EQ(wall_.last_request.rate, c.tile_rate);
  }
}

// Follows each tile from its place in the plan to the name, path, size and device it ends with.
// The expected name is built again from row, column and index, so a tile sent to the wrong place
// would be noticed.
TEST_F(Distribution, EachDeviceGetsTheTileTheSlicerWroteForItsPlace) {
  wall_.upload_failures["10.0.0.2"] = 1;  // one retry succeeds
  const auto summary = run();
  ASSERT_FALSE(summary.refusal) << *summary.refusal;
  EXPECT_TRUE(summary.succeeded());
  // The request names no blend, so it is the 20 on which the devices agree.
  EXPECT_EQ(summary.blend, 20);
  ASSERT_EQ(summary.tiles.size(), 4U);
  for (const auto& tile : summary.tiles) {
    const auto expected =
        slicing::tile_file_name("show", tile.tile.row, tile.tile.col, 1, tile.tile.index);
    EXPECT_EQ(tile.name, expected);
    EXPECT_EQ(tile.path, (dir_.path() / expected).string());
    // The slicer wrote 100 bytes for each step of the index, so tile 4 must report 400.
    EXPECT_EQ(tile.bytes, 100U * static_cast<std::uint64_t>(tile.tile.index));
    EXPECT_EQ(wall_.stored[tile.tile.device.ip].count(expected), 1U) << tile.tile.device.ip;
  }
  EXPECT_EQ(tile_of(summary, "10.0.0.2").attempts, 2);
  // The error of the first attempt stays in the report even though the retry succeeded. An error
  // text alone therefore does not mean that the tile failed; its state does.
  EXPECT_EQ(tile_of(summary, "10.0.0.2").error, "upload: 连接超时：scripted");
  EXPECT_EQ(recorder_.retried, std::set<std::string>{"10.0.0.2"});
  EXPECT_EQ(recorder_.slice_events.size(), 4U);
}

// Two failures use up both attempts. The tile keeps the kind of its own error, unreachable, while
// the whole is partial because the three other devices have their tiles.
TEST_F(Distribution, ADeviceThatFailsTwiceIsReportedAndTheOthersFinish) {
  wall_.upload_failures["10.0.0.3"] = 2;
  const auto summary = run();
  EXPECT_FALSE(summary.succeeded());
  const auto& failed = tile_of(summary, "10.0.0.3");
  EXPECT_EQ(failed.state, TileState::failed);
  EXPECT_EQ(failed.attempts, 2);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.4"})
    EXPECT_EQ(tile_of(summary, ip).state, TileState::done) << ip;
  EXPECT_EQ(failed.error_kind, FailureKind::unreachable);
  EXPECT_EQ(summary.failure_kind(), FailureKind::partial);
}

// With no tile stored and one kind shared by all failures, the summary gives that kind and not
// partial.
TEST_F(Distribution, AWallWhereEveryDeviceFailsTheSameWayHasThatKind) {
  for (const auto& device : wall_.devices) wall_.upload_failures[device.ip] = 2;
  const auto summary = run();
  EXPECT_FALSE(summary.succeeded());
  EXPECT_EQ(summary.failure_kind(), FailureKind::unreachable);
}

TEST_F(Distribution, RefusalsCarryTheirKind) {
  // One blend of 10 among 20s, with no blend chosen in the request, is an invalid argument.
  wall_.devices.back().blendPct = 10;
  auto summary = run();
  ASSERT_TRUE(summary.refusal);
  EXPECT_EQ(summary.failure_kind(), FailureKind::invalid_argument) << *summary.refusal;
  // Now no device is left in group 1. The blends still differ, but the empty group is what gets
  // reported.
  for (auto& device : wall_.devices) device.group = 2;
  summary = run();
  ASSERT_TRUE(summary.refusal);
  EXPECT_EQ(summary.failure_kind(), FailureKind::not_found) << *summary.refusal;
}

// The cut fails at the third tile, so tiles 3 and 4 never exist and end as not_sent with "not
// cut". Nothing may be uploaded to their devices.
TEST_F(Distribution, AFailedCutSendsNothingMore) {
  wall_.fail_slicing_at = 3;
  const auto summary = run();
  ASSERT_TRUE(summary.slice_error);
  EXPECT_EQ(*summary.slice_error, "切割 tile 时发生错误。");
  for (const char* ip : {"10.0.0.3", "10.0.0.4"}) {
    EXPECT_EQ(tile_of(summary, ip).state, TileState::not_sent) << ip;
    EXPECT_EQ(tile_of(summary, ip).error, "not cut") << ip;
  }
  // Uploads run beside the cut, so the first two tiles may or may not have gone out when it fails.
  // The check only rules out the other devices and expects no exact list.
  for (const auto& ip : wall_.uploads) EXPECT_TRUE(ip == "10.0.0.1" || ip == "10.0.0.2") << ip;
}

TEST_F(Distribution, AStopEndsTheCutBeforeTheNextTile) {
  std::stop_source stop;
  // Requested after tile 2 is announced, so the slicer finds the stop before it begins tile 3. The
  // summary then carries the slicer's cancelled text and that kind.
  wall_.after_tile = [&](std::int64_t index) {
    if (index == 2) stop.request_stop();
  };
  const auto summary = run(stop.get_token());
  ASSERT_TRUE(summary.slice_error);
  EXPECT_EQ(*summary.slice_error, slicing::slice_cancelled_text);
  EXPECT_EQ(summary.failure_kind(), FailureKind::cancelled);
  for (const char* ip : {"10.0.0.3", "10.0.0.4"})
    EXPECT_EQ(tile_of(summary, ip).error, "not cut") << ip;
  for (const auto& ip : wall_.uploads) EXPECT_TRUE(ip == "10.0.0.1" || ip == "10.0.0.2") << ip;
}

// Whatever the end, every tile ends in one final state, and the observer (every face's events)
// hears of it: tiles never cut too, and an upload the stop abandoned is cancelled, not failed.
TEST_F(Distribution, EveryTileEndsInAFinalStateTheObserverHears) {
  struct Case {
    const char* name;
    std::int64_t fail_slicing_at;
    const char* stop_at_upload;  // the stop comes as this device's upload starts
    // Only the states that are certain. For the devices left out, the loop accepts each of the
    // four final states, since their result depends on timing.
    std::map<std::string, TileState> expected;
  };
  const Case cases[] = {
      {"all stored",
       0,
       nullptr,
       {{"10.0.0.1", TileState::done},
        {"10.0.0.2", TileState::done},
        {"10.0.0.3", TileState::done},
        {"10.0.0.4", TileState::done}}},
      {"the third cut fails",  // the first two are sent, or dropped with the failed cut
       3,
       nullptr,
       {{"10.0.0.3", TileState::not_sent}, {"10.0.0.4", TileState::not_sent}}},
      {"stopped while 10.0.0.4 uploads", 0, "10.0.0.4", {{"10.0.0.4", TileState::cancelled}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A wall and a recorder for each case: the fixture's own would still hold the states of the
    // case before, and a device never reported would go unnoticed.
    ScriptedWall wall;
    wall.fail_slicing_at = c.fail_slicing_at;
    std::stop_source stop;
    if (c.stop_at_upload != nullptr)
      wall.on_upload = [&, ip = std::string(c.stop_at_upload)](const std::string& uploading) {
        if (uploading == ip) stop.request_stop();
      };
    Recorder recorder;
    DistributeRequest request;
    request.video = (dir_.path() / "show.mp4").string();
    request.parallel = 1;  // one upload at a time, in tile order
    const auto summary = DistributeJob(wall, recorder).run(request, stop.get_token());
    ASSERT_EQ(summary.tiles.size(), 4U);
    for (const auto& tile : summary.tiles) {
      const std::string& ip = tile.tile.device.ip;
      EXPECT_TRUE(tile.state == TileState::done || tile.state == TileState::failed ||
                  tile.state == TileState::cancelled || tile.state == TileState::not_sent)
          << ip;
      // Fatal, because at() on the next line would throw for a device the observer never heard of.
      ASSERT_EQ(recorder.last_state.count(ip), 1U) << ip << " never heard of";
      EXPECT_EQ(recorder.last_state.at(ip), tile.state) << ip;
      if (const auto want = c.expected.find(ip); want != c.expected.end()) {
        EXPECT_EQ(tile.state, want->second) << ip;
      }
    }
    if (c.stop_at_upload != nullptr) {
      EXPECT_EQ(tile_of(summary, c.stop_at_upload).attempts, 1) << "a cancel is not retried";
    }
  }
}

TEST_F(Distribution, AnIncompleteWallIsRefusedBeforeAnythingIsCut) {
  wall_.devices.pop_back();
  const auto summary = run();
  ASSERT_TRUE(summary.refusal);
  EXPECT_NE(summary.refusal->find("has no device at (2,2)"), std::string::npos);
  // The window's operator reads the same refusal in Chinese.
  EXPECT_EQ(summary.operator_refusal, "组 1：(2,2) 无设备");
  EXPECT_TRUE(recorder_.slice_events.empty());
  EXPECT_TRUE(wall_.uploads.empty());

  // A blend the devices disagree on is refused in both words too, with no command-line option
  // for the window.
  wall_.devices.emplace_back(wall_.devices.front());
  // The copy of the first device becomes a new one at (2,2), so the wall is complete again and
  // only its blend of 10 stands in the way.
  wall_.devices.back().ip = "10.0.0.99";
  wall_.devices.back().row = 2;
  wall_.devices.back().col = 2;
  wall_.devices.back().blendPct = 10;
  const auto disagreeing = run();
  ASSERT_TRUE(disagreeing.refusal);
  EXPECT_NE(disagreeing.refusal->find("choose one with --blend"), std::string::npos);
  EXPECT_TRUE(disagreeing.operator_refusal.starts_with("组 1：设备的融合带宽不一致（"))
      << disagreeing.operator_refusal;
  EXPECT_EQ(disagreeing.operator_refusal.find("--"), std::string::npos);
}

// What the slicer would refuse is refused before the wall is even scanned: a source that is not
// a regular file (a FIFO would hold FFmpeg for ever) and a prefix that names another folder.
TEST_F(Distribution, ASourceOrPrefixTheSlicerRefusesStopsItBeforeTheScan) {
  // A real FIFO with the name of a video: the extension alone must not get it accepted, and
  // nothing ever writes to it, so a reader would wait.
  const std::string fifo = (dir_.path() / "live.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto request_for = [](const std::string& video, const std::string& prefix) {
    DistributeRequest request;
    request.video = video;
    request.prefix = prefix;
    return request;
  };
  // A FIFO, a folder, and an acceptable path with a prefix that leaves the folder. The first two
  // share one text; the last names the prefix it refuses.
  const std::pair<DistributeRequest, std::string> cases[] = {
      {request_for(fifo, ""), "无法读取视频：not a regular file"},
      {request_for(dir_.path().string(), ""), "无法读取视频：not a regular file"},
      {request_for((dir_.path() / "show.mp4").string(), "../x"),
       "前缀不能包含路径分隔符或控制字符：../x"},
  };
  for (const auto& [request, refusal] : cases) {
    DistributeJob job(wall_, recorder_);
    const auto summary = job.run(request);
    ASSERT_TRUE(summary.refusal) << request.video;
    EXPECT_EQ(*summary.refusal, refusal);
  }
  // Checked after all three requests. A count of zero shows that each was refused before the job
  // asked the wall anything.
  EXPECT_EQ(wall_.scans, 0);
  EXPECT_TRUE(recorder_.slice_events.empty());
  EXPECT_TRUE(wall_.uploads.empty());
}

// A snapshot of a 1 x 3 wall in group 2, with the same settings on each device, so the message
// plans differ only where a device's own place does.
snapshot::SnapshotConfig three_devices() {
  snapshot::SnapshotConfig config{"1.0", "2024-05-01T08:30:15+00:00", 2, 1, 3, {}};
  for (int c = 1; c <= 3; ++c)
    config.devices.push_back(test_support::snapshot_entry("10.0.0." + std::to_string(c), 1, c, 20,
                                                          true, false, 1, 1, 1, 1, 2.2F));
  return config;
}

TEST(SnapshotApply, AFailingDeviceIsNamedAndTheOthersStillApply) {
  std::map<std::string, std::vector<std::string>> received;
  const SettingSender send = [&](std::string_view ip, std::string_view message) -> Status {
    // The device takes five messages and refuses the sixth. The refused one is not stored, so its
    // count stays at five and a further message would fail as well.
    if (ip == "10.0.0.2" && received[std::string(ip)].size() == 5)
      return fail("连接超时：x", FailureKind::unreachable);
    received[std::string(ip)].emplace_back(message);
    return ok_status();
  };
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  const auto results = apply_snapshot(
      three_devices(), send, [&](const DeviceApplied&, std::size_t done, std::size_t total) {
        // A failed device counts as done too, so the progress reaches 3 of 3.
        progress.emplace_back(done, total);
      });
  ASSERT_EQ(results.size(), 3U);
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(results[1].device.ip, "10.0.0.2");
  EXPECT_EQ(results[1].error, "连接超时：x");
  EXPECT_EQ(results[1].sent, 5U);
  // The sixth message of the plan, the one after the five that were taken. It changes if the order
  // of apply_messages() does.
  EXPECT_EQ(results[1].failed_message, R"({"cmd":"SET_BLEND_PCT","blendPct":20})");
  EXPECT_EQ(results[1].kind, FailureKind::unreachable);
  const auto plan = apply_messages(three_devices());
  // The devices before and after the failing one must have received their whole plan, in order.
  EXPECT_EQ(received["10.0.0.1"], plan[0].messages);
  EXPECT_EQ(received["10.0.0.3"], plan[2].messages);
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

// The stop comes during the first message to the first device. That device still ends without an
// error, so a stop takes effect between devices and doesn't leave one with half its settings; the
// others are never contacted and carry the cancelled text.
TEST(SnapshotApply, AStopLeavesTheRemainingDevicesUntouched) {
  std::stop_source stop;
  std::set<std::string> contacted;
  const SettingSender send = [&](std::string_view ip, std::string_view) -> Status {
    contacted.emplace(ip);
    stop.request_stop();
    return ok_status();
  };
  const auto results = apply_snapshot(three_devices(), send, {}, stop.get_token());
  EXPECT_EQ(contacted, std::set<std::string>{"10.0.0.1"});
  EXPECT_TRUE(results[0].ok());
  EXPECT_EQ(results[1].error, apply_cancelled_text);
  EXPECT_EQ(results[2].error, apply_cancelled_text);
  EXPECT_EQ(results[2].kind, FailureKind::cancelled);
}

// One failed device fails the whole apply; the text names each failed device with its reason and
// counts those that took their settings.
TEST(SnapshotApply, AnyFailedDeviceFailsTheWholeApply) {
  // Builds one device's result. An empty error means that it took its settings; the kind only
  // matters together with an error.
  auto result = [](std::string ip, std::string error = {},
                   FailureKind kind = FailureKind::internal) {
    DeviceApplied applied{{std::move(ip), 1, 1, {}, {}}, 0, {}, std::move(error)};
    applied.kind = kind;
    return applied;
  };
  constexpr auto unreachable = FailureKind::unreachable;
  constexpr auto refused = FailureKind::device_refused;
  constexpr auto cancelled = FailureKind::cancelled;
  const std::string timeout = "连接超时：Connection refused (os error 111)";
  struct Case {
    std::vector<DeviceApplied> results;
    std::optional<FailureKind> kind;  // none: success
    std::string text;
  };
  // With at least one device applied the kind is partial; with none it comes from the failures,
  // here unreachable although another device refused. A cancelled device outranks both, and the
  // text then counts it as not started, apart from the one that failed. An empty list is a
  // success.
  const std::vector<Case> cases{
      {{result("10.77.0.11"), result("10.77.0.12")}, std::nullopt, ""},
      {{}, std::nullopt, ""},
      {{result("10.77.0.11"), result("10.77.0.12", timeout, unreachable), result("10.77.0.13"),
        result("10.77.0.14", "设备拒绝", refused)},
       FailureKind::partial,
       "快照应用失败：2/4 台设备失败（10.77.0.12：" + timeout +
           "；10.77.0.14：设备拒绝），2 台已应用"},
      {{result("10.77.0.12", timeout, unreachable), result("10.77.0.13", "设备拒绝", refused)},
       unreachable,
       "快照应用失败：2/2 台设备失败（10.77.0.12：" + timeout +
           "；10.77.0.13：设备拒绝），0 台已应用"},
      {{result("10.77.0.12", "设备拒绝", refused)},
       refused,
       "快照应用失败：1/1 台设备失败（10.77.0.12：设备拒绝），0 台已应用"},
      // A failure without a kind of its own still counts as a device out of reach.
      {{result("10.77.0.12", "x")},
       unreachable,
       "快照应用失败：1/1 台设备失败（10.77.0.12：x），0 台已应用"},
      {{result("10.77.0.11"), result("10.77.0.12", timeout, unreachable),
        result("10.77.0.13", std::string(apply_cancelled_text), cancelled)},
       cancelled,
       "快照应用已取消：1/3 台设备已应用，1 台未开始，1 台设备失败（10.77.0.12：" + timeout + "）"},
  };
  for (const Case& c : cases) {
    const Status outcome = apply_outcome(c.results);
    if (!c.kind) {
      EXPECT_TRUE(outcome.ok()) << outcome.error();
      // A success carries no error text or kind to compare.
      continue;
    }
    ASSERT_FALSE(outcome.ok()) << c.text;
    EXPECT_EQ(outcome.error(), c.text);
    // Compared by name, so that a mismatch prints words and not numbers.
    EXPECT_EQ(kind_name(outcome.kind()), kind_name(*c.kind)) << c.text;
  }
}

TEST(StoredSnapshots, ListsEveryJsonFileAndOrdersTheReadableNewestFirst) {
  ScratchDir dir;
  const auto folder = dir.path() / "snapshots";
  // A folder whose name ends in .json: it must stay out of the list, which takes files only.
  fs::create_directories(folder / "folder.json");
  auto write = [&](const std::string& name, const std::string& timestamp) {
    auto config = three_devices();
    config.timestamp = timestamp;
    std::ofstream(folder / name, std::ios::binary) << json::write_pretty(snapshot::to_json(config));
  };
  // The names and the times in the files disagree on purpose: copied.json has a time between the
  // two others, so ordering by name and ordering by time give different lists.
  write("snapshot_20240501_083015.json", "2024-05-01T08:30:15+00:00");
  write("snapshot_20240502_000000.json", "2024-05-02T00:00:00.5+00:00");
  write("copied.json", "2024-05-01T09:00:00+00:00");
  // Cut off in the middle of a key. The file stays in the list with its parse error in place of a
  // configuration, so that it can be shown, but newest_first() leaves it out.
  std::ofstream(folder / "half.json") << R"({"version":"1.0","timest)";
  std::ofstream(folder / "notes.txt") << "not a snapshot";

  const auto stored = stored_snapshots(dir.path());
  std::vector<std::string> names;
  for (const auto& s : stored) names.push_back(s.filename);
  // stored_snapshots() orders by file name. The text file and the folder are absent, and half.json
  // comes second, which the next check relies on.
  EXPECT_EQ(names,
            (std::vector<std::string>{"copied.json", "half.json", "snapshot_20240501_083015.json",
                                      "snapshot_20240502_000000.json"}));
  ASSERT_FALSE(stored[1].config);
  EXPECT_TRUE(stored[1].config.error().starts_with("解析失败：")) << stored[1].config.error();

  names.clear();
  for (const auto& s : newest_first(stored)) names.push_back(s.filename);
  // Ordered by the timestamp inside each file, which puts copied.json, from 09:00 on the first
  // day, between the other two.
  EXPECT_EQ(names, (std::vector<std::string>{"snapshot_20240502_000000.json", "copied.json",
                                             "snapshot_20240501_083015.json"}));
  // A folder that does not exist gives an empty list and no error.
  EXPECT_TRUE(stored_snapshots(dir.path() / "nowhere").empty());
}

}  // namespace
}  // namespace velmora::workflows
