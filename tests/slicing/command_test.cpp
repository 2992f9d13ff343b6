// SPDX-License-Identifier: MIT
// slice_video through the command table, with a scripted "ffmpeg" found on PATH: the argument
// lists, the tile files, the progress events, the error texts and the lookup's failure message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "common/sys_error.hpp"
#include "fake_ffmpeg.hpp"
#include "slicing/slice_job.hpp"
#include "slicing/tile_plan.hpp"
#include "support/hosts.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using slicing::test_support::FakeBehaviour;
using slicing::test_support::FakeFfmpeg;
using test_support::RecordingHost;
using test_support::ScratchDir;

// Each test sets PATH for the command's lookup and for the child's own PATH search. The command
// runs on its worker only while the test waits for it, so nothing reads the environment
// concurrently.
class SliceVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is process-wide, so the value found here is put back in TearDown and one test's fake
    // directory does not leak into the next.
    if (const char* path = getenv("PATH")) saved_path_ = path;
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void use_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }
  // The fake's directory goes first, so its "ffmpeg" is found before an installed one. The system
  // directories must stay on the list because the script itself runs flock and sleep by bare name.
  void use_fake(const FakeFfmpeg& fake) { use_path(fake.bin_dir().string() + ":/usr/bin:/bin"); }

  CommandOutcome slice(const json::Value& args) { return slice(args, host); }
  // The command answers through a callback on another thread, and the promise turns that into a
  // return value: get() blocks until the callback has stored the outcome. The table is built per
  // call, so a test can call this repeatedly, also with a host of its own.
  CommandOutcome slice(const json::Value& args, RecordingHost& on) {
    CommandTable table(on);
    register_slicing_commands(table);
    auto parsed = arguments_from_value(args);
    EXPECT_TRUE(parsed.ok());
    std::promise<CommandOutcome> answer;
    table.engine().submit(Face::local, "slice_video", *parsed,
                          [&](CommandOutcome o) { answer.set_value(std::move(o)); });
    return answer.get_future().get();
  }

  // The defaults give 1920x1080 tiles with a blend of 20, for which the tests expect neighbouring
  // tiles to start 1600 pixels apart across and 920 down.
  static json::Value request(const std::string& input, const std::string& prefix, int rows,
                             int cols, int blend = 20, int width = 1920, int height = 1080,
                             int group = 1) {
    return json::Object{{"inputPath", input}, {"prefix", prefix},   {"group", group},
                        {"rows", rows},       {"cols", cols},       {"blendPct", blend},
                        {"outWidth", width},  {"outHeight", height}};
  }

  // A 2 x 2 job of 1080p tiles, for run_slice_job itself.
  static slicing::SliceRequest two_by_two(const std::string& input, std::int32_t jobs) {
    return {.input_path = input,
            .prefix = "",
            .group = 1,
            .rows = 2,
            .cols = 2,
            .blend_pct = 20,
            .out_width = 1920,
            .out_height = 1080,
            .jobs = jobs};
  }

  // The request with one more key.
  static json::Value with(const json::Value& args, const std::string& key, json::Value value) {
    // Works on a copy, so the caller's request stays as it was. args must hold an object, since
    // the pointer from get_if is dereferenced directly.
    json::Object object = *args.get_if<json::Object>();
    object.emplace(key, std::move(value));
    return json::Value(std::move(object));
  }

  static std::string progress(int current, int total, const std::string& message) {
    // An event is compared as one string: its name, a space, then compact JSON. The keys are
    // listed alphabetically here, and the side-by-side test relies on the first space to split the
    // name from the payload.
    return "slice-progress " + json::write_compact(json::Object{
                                   {"current", current}, {"message", message}, {"total", total}});
  }

  static std::vector<std::string> tail_args(const std::string& input, const std::string& filter,
                                            const std::string& output) {
    // The order matters because tests index into this list: 1 is the input, 3 the filter, 7 the
    // value after "-r", 9 the value after "-g", and the last element the output, which the fake
    // also takes as the file to create.
    return {"-i",       input,     "-vf",     filter, "-c:v",     "libx264", "-r",       "30",
            "-g",       "30",      "-b:v",    "5M",   "-maxrate", "6M",      "-bufsize", "10M",
            "-pix_fmt", "yuv420p", "-preset", "fast", "-y",       output};
  }

  static std::string lookup_failure(const std::vector<std::string>& places) {
    // Each place starts with its own line break, so the last one has none after it and the "\n\n"
    // of the closing text leaves exactly one blank line before the advice.
    std::string text = "无法找到 FFmpeg！尝试过的路径:";
    for (const auto& place : places) text += "\n" + place;
    return text + "\n\n请确保:\n1. 安装包包含 ffmpeg.exe\n2. 或在系统 PATH 中安装 FFmpeg";
  }

  static std::string beside_executable() {
    // The command runs inside the test process, so "beside the executable" means the directory of
    // the test binary, which /proc/self/exe links to.
    return "可执行文件同目录：" +
           (fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg.exe").string();
  }

  ScratchDir scratch;
  RecordingHost host;

 private:
  std::string saved_path_;
};

// A prefix of blanks counts as no prefix, so the tiles take the source's stem, "show". The source
// itself is not created: a path with nothing behind it still reaches the fake.
TEST_F(SliceVideo, OneByTwoWithBlankPrefix) {
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  const std::string media = scratch.mkdir("media").string();
  const std::string input = media + "/show.mp4";

  auto outcome = slice(request(input, "  ", 1, 2));

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const std::string first = media + "/show_(1,1)_组1_01.mp4";
  const std::string second = media + "/show_(1,2)_组1_02.mp4";
  EXPECT_EQ(*outcome, json::Value(json::Array{first, second}));
  // Two columns make a canvas 1600 + 1920 = 3520 wide. The crops start at 0 and 1600, so the tiles
  // share the 320 pixels from 1600 to 1920; with a single row the height stays 1080.
  EXPECT_EQ(fake.runs(),
            (std::vector<std::vector<std::string>>{
                tail_args(input, "scale=3520:1080,setsar=1,crop=1920:1080:0:0", first),
                tail_args(input, "scale=3520:1080,setsar=1,crop=1920:1080:1600:0", second)}));
  // "current" counts finished tiles, while the fraction in the text is the tile's own number.
  // Hence the second tile is announced with current 1 but "(2/2)".
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{progress(0, 2, "正在切割：show_(1,1)_组1_01.mp4 (1/2)"),
                                      progress(1, 2, "✅ show_(1,1)_组1_01.mp4 完成"),
                                      progress(1, 2, "正在切割：show_(1,2)_组1_02.mp4 (2/2)"),
                                      progress(2, 2, "✅ show_(1,2)_组1_02.mp4 完成")}));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
}

// The prefix has an ideographic space in front and an ASCII one behind; both must go, leaving
// "stage". A given prefix replaces the stem, so "clip.final" does not appear in the names.
TEST_F(SliceVideo, TilesGoRowByRowWithTrimmedPrefix) {
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  const std::string input = scratch.mkdir("m").string() + "/clip.final.mov";

  auto outcome = slice(request(input, "\u3000stage ", 3, 4, 20, 1920, 1080, 7));

  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const auto* paths = outcome->get_if<json::Array>();
  ASSERT_NE(paths, nullptr);
  ASSERT_EQ(paths->size(), 12u);
  // The number in the name runs across rows: with 4 columns, row 3 column 1 is tile (3-1)*4 + 1 =
  // 9, at index 8 and padded to "09".
  EXPECT_EQ((*paths)[8], json::Value(scratch.path().string() + "/m/stage_(3,1)_组7_09.mp4"));
  EXPECT_EQ((*paths)[11], json::Value(scratch.path().string() + "/m/stage_(3,4)_组7_12.mp4"));
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 12u);
  // Index (2-1)*4 + (3-1) = 6. The canvas is 3*1600 + 1920 = 6720 by 2*920 + 1080 = 2920, and the
  // crop starts at 2*1600 = 3200 across and 1*920 down.
  EXPECT_EQ(runs[6][3], "scale=6720:2920,setsar=1,crop=1920:1080:3200:920");  // row 2, column 3
  // Two events per tile, one before its run and one after.
  EXPECT_EQ(host.events().size(), 24u);
}

// One tile at a time, a failure keeps what was finished earlier. This differs from the
// side-by-side job further down, where a failure leaves no tile file behind.
TEST_F(SliceVideo, ThirdTileFailingKeepsTwoFilesAndReportsOnlyTheError) {
  FakeFfmpeg fake(scratch, {.fail_run = 3});
  use_fake(fake);
  const std::string input = scratch.path().string() + "/show.mp4";

  auto outcome = slice(request(input, "", 2, 2));

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "切割 show_(2,1)_组1_03.mp4 时发生错误。");
  EXPECT_TRUE(fs::exists(scratch / "show_(1,1)_组1_01.mp4"));
  EXPECT_TRUE(fs::exists(scratch / "show_(1,2)_组1_02.mp4"));
  EXPECT_FALSE(fs::exists(scratch / "show_(2,1)_组1_03.mp4"));
  EXPECT_FALSE(fs::exists(scratch / "show_(2,2)_组1_04.mp4"));
  // The fake logs a run before it fails it, so three entries mean the third tile was tried and the
  // fourth was not started.
  EXPECT_EQ(fake.runs().size(), 3u);
  // The list ends with the announcement of the third tile: the failure travels in the outcome and
  // adds no event.
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{progress(0, 4, "正在切割：show_(1,1)_组1_01.mp4 (1/4)"),
                                      progress(1, 4, "✅ show_(1,1)_组1_01.mp4 完成"),
                                      progress(1, 4, "正在切割：show_(1,2)_组1_02.mp4 (2/4)"),
                                      progress(2, 4, "✅ show_(1,2)_组1_02.mp4 完成"),
                                      progress(2, 4, "正在切割：show_(2,1)_组1_03.mp4 (3/4)")}));
}

// Callers that pass tiles on (a distribution uploads each as soon as it is cut) learn of every
// written tile from the job itself, right after its report, and can stop it between tiles.
TEST_F(SliceVideo, TheJobNamesEachWrittenTileAndStopsBeforeTheNextWhenAsked) {
  // This test calls run_slice_job directly, without the command table, because the written
  // callback and the stop token are passed to the job itself. The program is the bare name
  // "ffmpeg", which is then found through the PATH set here.
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  const std::string dir = scratch.path().string();
  const slicing::SliceRequest request = two_by_two(dir + "/show.mp4", 1);
  std::vector<std::string> seen;
  std::stop_source stop;
  auto outcome = slicing::run_slice_job(
      request, slicing::FfmpegProgram{"ffmpeg", true},
      {.progress = [&](const ProgressPayload& payload) { seen.push_back(payload.message); },
       .written =
           [&](const slicing::WrittenTile& tile) {
             seen.push_back("tile (" + std::to_string(tile.row) + "," + std::to_string(tile.col) +
                            ") #" + std::to_string(tile.index) + " " + tile.path);
             // The stop is requested from inside the callback for tile 2, so it is in place before
             // tile 3 would be announced. The tile just written still counts as done; the job ends
             // as cancelled with two runs.
             if (tile.index == 2) stop.request_stop();
           }},
      stop.get_token());

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "切割已取消。");
  EXPECT_EQ(outcome.kind(), FailureKind::cancelled);
  EXPECT_EQ(fake.runs().size(), 2u);
  // Both callbacks append to the same list, so this also fixes their order: announcement,
  // completion message, then the written tile with its row, column, number and path.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "正在切割：show_(1,1)_组1_01.mp4 (1/4)", "✅ show_(1,1)_组1_01.mp4 完成",
                      "tile (1,1) #1 " + dir + "/show_(1,1)_组1_01.mp4",
                      "正在切割：show_(1,2)_组1_02.mp4 (2/4)", "✅ show_(1,2)_组1_02.mp4 完成",
                      "tile (1,2) #2 " + dir + "/show_(1,2)_组1_02.mp4"}));
}

TEST_F(SliceVideo, TileEndedBySignalIsAFailedTile) {
  // The fake sends itself SIGTERM before it reaches its exit line, so the job gets no exit code
  // from this run and must treat the signal as a failure too.
  FakeFfmpeg fake(scratch, {.signal_run = 1});
  use_fake(fake);
  auto outcome = slice(request(scratch.path().string() + "/show.mp4", "", 1, 2));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "切割 show_(1,1)_组1_01.mp4 时发生错误。");
  EXPECT_EQ(host.events().size(), 1u);
}

TEST_F(SliceVideo, LookupFailureListsPlacesAndEmitsNothing) {
  // PATH holds one existing but empty directory, so the search has a place to look and finds
  // nothing there.
  use_path(scratch.mkdir("empty").string());
  const fs::path res = scratch / "res";

  host.set_resource_dir(res);
  auto with_resources = slice(request("/media/show.mp4", "", 1, 2));
  ASSERT_FALSE(with_resources.ok());
  EXPECT_EQ(
      with_resources.error(),
      lookup_failure({"系统 PATH 中的 ffmpeg", "资源目录：" + (res / "ffmpeg.exe").string(),
                      "资源目录 (triple): " + (res / "ffmpeg-x86_64-pc-windows-msvc.exe").string(),
                      beside_executable()}));

  // When the host cannot name a resource directory, the two resource lines drop out of the message
  // instead of failing the command with the host's error. The request has 0 rows, which shows that
  // the lookup comes before the empty-matrix answer.
  host.set_resource_dir(fail("no resource directory"));
  auto without_resources = slice(request("/media/show.mp4", "", 0, 2));
  ASSERT_FALSE(without_resources.ok());
  EXPECT_EQ(without_resources.error(),
            lookup_failure({"系统 PATH 中的 ffmpeg", beside_executable()}));
  EXPECT_TRUE(host.events().empty());
}

TEST_F(SliceVideo, ProgramThatCannotStartReportsTheSystemError) {
  use_path(scratch.mkdir("empty").string());
  host.set_resource_dir(scratch.mkdir("res"));
  // Outside PATH the lookup asks just whether the name exists, so a directory called ffmpeg.exe is
  // accepted. Starting it then fails with EACCES, after the first tile has been announced, which
  // explains the single event below.
  scratch.mkdir("res/ffmpeg.exe");

  auto outcome = slice(request(scratch.path().string() + "/show.mp4", "", 1, 2));

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "FFmpeg 调用失败：" + system_error_text(EACCES) + "。");
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{progress(0, 2, "正在切割：show_(1,1)_组1_01.mp4 (1/2)")}));
}

TEST_F(SliceVideo, EmptyMatrixRunsNothingAfterSuccessfulLookup) {
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  // Zero or negative counts on either side give an empty list and not an error. The fake has to be
  // on PATH, because the same request fails when the lookup finds nothing.
  for (auto [rows, cols] : {std::pair{0, 2}, std::pair{2, 0}, std::pair{-1, 3}, std::pair{3, -5}}) {
    auto outcome = slice(request("/media/show.mp4", "", rows, cols));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, json::Value(json::Array{}));
  }
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_TRUE(host.events().empty());
}

TEST_F(SliceVideo, OutputStartingWithDashIsNotAnOption) {
  // The output path is relative, so a fake that created it would leave a file in the test's
  // working directory.
  FakeFfmpeg fake(scratch, {.create_output = false});
  use_fake(fake);
  auto outcome = slice(request("-clip.mp4", " ", 1, 1));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, json::Value(json::Array{"-clip_(1,1)_组1_01.mp4"}));
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The input follows "-i" and is read as that option's value, so it needs no change. The output
  // stands alone at the end, where a leading dash would make it an option; "./" in front prevents
  // that, and the answer above still names the path without it.
  EXPECT_EQ(runs[0][1], "-clip.mp4");
  EXPECT_EQ(runs[0].back(), "./-clip_(1,1)_组1_01.mp4");
}

// A FIFO would block FFmpeg (and so the job) for ever, a directory or a device fails late: what
// is not a regular file is refused before anything is announced or started.
TEST_F(SliceVideo, SourceThatIsNotARegularFileIsRefusedBeforeFfmpegStarts) {
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  const std::string fifo = (scratch / "live.mp4").string();
  // A FIFO without a writer blocks whoever opens it for reading, so a check that opened the source
  // would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& source :
       {fifo, scratch.mkdir("folder.mp4").string(), std::string("/dev/null")}) {
    auto outcome = slice(request(source, "", 1, 2));
    ASSERT_FALSE(outcome.ok()) << source;
    EXPECT_EQ(outcome.error(), "无法读取视频：not a regular file");
    EXPECT_EQ(outcome.kind(), FailureKind::invalid_argument);
  }
  // The fake was on PATH and would have logged a run, so an empty log shows that the refusal came
  // first.
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_TRUE(host.events().empty());
}

// Tiles always go beside the source: a prefix that names another folder is refused before any
// FFmpeg run, and so are control characters.
TEST_F(SliceVideo, PrefixWithPathSeparatorOrControlCharacterIsRefused) {
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  // The source lies three levels down so that "../../x" would resolve to a directory inside the
  // scratch area: a/b/media/../../x is a/x, the place checked at the end.
  const std::string input = scratch.mkdir("a/b/media").string() + "/show.mp4";
  for (const std::string& prefix :
       std::vector<std::string>{"../../x", "/tmp/x", "x\ny", "x\x1b[0m"}) {
    auto outcome = slice(request(input, prefix, 1, 2));
    ASSERT_FALSE(outcome.ok()) << prefix;
    // The refused prefix is repeated in the message unchanged, line break and escape character
    // included.
    EXPECT_EQ(outcome.error(), "前缀不能包含路径分隔符或控制字符：" + prefix);
    EXPECT_EQ(outcome.kind(), FailureKind::invalid_argument);
  }
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(fs::exists(scratch / "a/x_(1,1)_组1_01.mp4"));
}

// "take:1.mp4" is a file to the console; FFmpeg would look for a protocol named "take". The
// console's answer names the paths as they are; only FFmpeg's arguments carry "file:".
TEST_F(SliceVideo, PathsThatLookLikeProtocolsReachFfmpegAsFiles) {
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It can be restored right after the call
  // because slice() returns once the job has answered.
  fs::current_path(scratch.path());
  auto relative = slice(request("take:1.mp4", "", 1, 1));
  fs::current_path(before);
  auto absolute = slice(request((scratch / "take:2.mp4").string(), "", 1, 1));

  ASSERT_TRUE(relative.ok()) << relative.error();
  // Only the last extension is cut off, so the stem keeps its colon: "take:1".
  EXPECT_EQ(*relative, json::Value(json::Array{"take:1_(1,1)_组1_01.mp4"}));
  ASSERT_TRUE(absolute.ok()) << absolute.error();
  const std::string tile = (scratch / "take:2_(1,1)_组1_01.mp4").string();
  EXPECT_EQ(*absolute, json::Value(json::Array{tile}));
  auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][1], "file:take:1.mp4");
  EXPECT_EQ(runs[0].back(), "file:take:1_(1,1)_组1_01.mp4");
  EXPECT_EQ(runs[1][1], (scratch / "take:2.mp4").string());  // the first "/" comes first
  EXPECT_EQ(runs[1].back(), tile);
  // The fake strips "file:" as FFmpeg's own file protocol does, so the tile lands under the plain
  // name in the directory that was current during the run.
  EXPECT_TRUE(fs::exists(scratch / "take:1_(1,1)_组1_01.mp4"));
  EXPECT_TRUE(fs::exists(tile));
}

TEST_F(SliceVideo, BadIntegerArgumentsAreRejectedBeforeAnyWork) {
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  // A fraction, a number in quotes, one more than the largest 32-bit signed integer (2147483647)
  // and null. They are spliced into JSON text because request() takes its rows as an int and could
  // not carry them.
  for (const char* rows : {"2.5", "\"2\"", "2147483648", "null"}) {
    auto args =
        "{\"inputPath\":\"/m/a.mp4\",\"prefix\":\"\",\"group\":1,\"rows\":" + std::string(rows) +
        ",\"cols\":2,\"blendPct\":20,\"outWidth\":1920,\"outHeight\":1080}";
    CommandTable table(host);
    register_slicing_commands(table);
    std::promise<CommandOutcome> answer;
    table.engine().submit(Face::local, "slice_video", *arguments_from_text(args),
                          [&](CommandOutcome o) { answer.set_value(std::move(o)); });
    auto outcome = answer.get_future().get();
    ASSERT_FALSE(outcome.ok());
    // The comparison stops after the colon, so the test fixes which argument and command are named
    // but not the wording of the reason.
    EXPECT_TRUE(outcome.error().starts_with("invalid args `rows` for command `slice_video`: "))
        << outcome.error();
  }
  EXPECT_TRUE(fake.runs().empty());
}

// The two keys added after the first eight: a count of 1 keeps the plain job, its runs
// and events exactly; a rate changes only the values after "-r" and "-g"; out of range refused.
TEST_F(SliceVideo, JobsOneAndTheFrameRateKeepThePlainRunsAndEvents) {
  // Each pair holds the extra keys and the rate expected in the arguments. Without a frameRate the
  // rate is 30, and a rate may come as a number or as a string.
  const std::pair<json::Object, std::string> extras[] = {
      {{{"jobs", 1}}, "30"},
      {{{"jobs", 1}, {"frameRate", 30}}, "30"},
      {{{"frameRate", "60"}}, "60"},
      {{{"frameRate", 25}}, "25"},
  };
  for (const auto& [extra, rate] : extras) {
    SCOPED_TRACE(json::write_compact(extra) + " " + rate);
    // The fake keeps its log and run counter as files in the scratch directory, so a shared one
    // would add this case's two runs to those of the case before.
    ScratchDir dir;
    FakeFfmpeg fake(dir, {});
    use_fake(fake);
    RecordingHost fresh;
    const std::string input = dir.path().string() + "/show.mp4";
    auto args = request(input, "", 1, 2);
    for (const auto& [key, value] : extra) args = with(args, key, value);
    auto outcome = slice(args, fresh);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    auto first = tail_args(input, "scale=3520:1080,setsar=1,crop=1920:1080:0:0",
                           dir.path().string() + "/show_(1,1)_组1_01.mp4");
    // Positions 7 and 9 are the values after "-r" and "-g"; both follow the frame rate, which
    // keeps one key frame interval at one second of video.
    first[7] = rate;
    first[9] = rate;
    ASSERT_EQ(fake.runs().size(), 2u);
    EXPECT_EQ(fake.runs()[0], first);
    EXPECT_EQ(fresh.events(),
              (std::vector<std::string>{progress(0, 2, "正在切割：show_(1,1)_组1_01.mp4 (1/2)"),
                                        progress(1, 2, "✅ show_(1,1)_组1_01.mp4 完成"),
                                        progress(1, 2, "正在切割：show_(1,2)_组1_02.mp4 (2/2)"),
                                        progress(2, 2, "✅ show_(1,2)_组1_02.mp4 完成")}));
  }
  // Each fragment is added as the last key of an otherwise valid request, so the message can only
  // be about that key. 24 is refused although 25 is accepted above: a rate has to be one the
  // command knows, not merely a sensible number.
  const std::pair<const char*, const char*> refused[] = {
      {R"("jobs":-1)", "invalid args `jobs` for command `slice_video`: -1 is not between 0"},
      {R"("jobs":65)", "invalid args `jobs` for command `slice_video`: 65 is not between 0"},
      {R"("frameRate":24)", "invalid args `frameRate` for command `slice_video`: 帧率无效：24"},
      {R"("frameRate":"fast")", "invalid args `frameRate` for command `slice_video`: 帧率无效"},
  };
  FakeFfmpeg fake(scratch, {});
  use_fake(fake);
  for (const auto& [extra, text] : refused) {
    CommandTable table(host);
    register_slicing_commands(table);
    std::promise<CommandOutcome> answer;
    const std::string args = R"({"inputPath":"/m/a.mp4","prefix":"","group":1,"rows":1,"cols":2,)"
                             R"("blendPct":20,"outWidth":1920,"outHeight":1080,)" +
                             std::string(extra) + "}";
    table.engine().submit(Face::local, "slice_video", *arguments_from_text(args),
                          [&](CommandOutcome o) { answer.set_value(std::move(o)); });
    auto outcome = answer.get_future().get();
    ASSERT_FALSE(outcome.ok()) << extra;
    EXPECT_TRUE(outcome.error().starts_with(text)) << outcome.error();
    EXPECT_EQ(outcome.kind(), FailureKind::invalid_argument);
  }
  EXPECT_TRUE(fake.runs().empty());
}

// Side by side: the same runs as one after another, the list in tile order, every tile
// announced before and reported after its run, "current" counting the tiles finished.
TEST_F(SliceVideo, TilesSideBySideRunTheSameCommandsAndReportEachTile) {
  // Each run sleeps 0.3 s after creating its file. One after another the four would need at least
  // 1.2 s, which the 1.1 s limit below rules out.
  FakeFfmpeg fake(scratch, {.hang_ms = 300});
  use_fake(fake);
  const std::string dir = scratch.path().string();
  const auto args = with(request(dir + "/show.mp4", "", 2, 2), "jobs", 4);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = slice(args);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome.ok()) << outcome.error();

  std::vector<std::string> names, paths;
  for (const char* tile : {"(1,1)_组1_01", "(1,2)_组1_02", "(2,1)_组1_03", "(2,2)_组1_04"}) {
    names.push_back(std::string("show_") + tile + ".mp4");
    paths.push_back(dir + "/" + names.back());
  }
  EXPECT_EQ(*outcome, json::Value(json::Array(paths.begin(), paths.end())));
  // Four runs of 0.3 s each, at once: well under their sum.
  EXPECT_LT(took, std::chrono::milliseconds(1100));
  auto runs = fake.runs();
  // The log has the runs in the order they got the fake's lock, which can differ between test
  // runs. Sorting by output path restores tile order, as the names differ first in row and column.
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.back() < b.back(); });
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0],
            tail_args(dir + "/show.mp4", "scale=3520:2000,setsar=1,crop=1920:1080:0:0", paths[0]));
  EXPECT_EQ(runs[3], tail_args(dir + "/show.mp4",
                               "scale=3520:2000,setsar=1,crop=1920:1080:1600:920", paths[3]));

  std::uint64_t finished = 0;
  std::set<std::string> announced;
  for (const auto& event : host.events()) {
    // The payload starts after the first space, the one that ends the event's name.
    const auto payload = json::parse(event.substr(event.find(' ') + 1));
    ASSERT_TRUE(payload);
    const std::string message(payload->find("message")->string);
    const auto current = static_cast<std::uint64_t>(payload->find("current")->integer);
    EXPECT_EQ(payload->find("total")->integer, 4);
    if (message.starts_with("正在切割：")) {
      // An announcement repeats the number of tiles finished so far, and a completion carries the
      // number including itself. Replaying the events in order therefore shows that the counter
      // and the event order agree even when tiles overlap.
      EXPECT_EQ(current, finished) << message;
      // The name runs from the end of the heading to the first space, which precedes the "(1/4)"
      // part. size() counts bytes, as find() does, so the multi-byte characters cause no shift.
      announced.insert(message.substr(std::string("正在切割：").size(),
                                      message.find(' ') - std::string("正在切割：").size()));
    } else {
      ++finished;
      EXPECT_EQ(current, finished) << message;
      // The literal with two spaces is the text before the name and the text after it put
      // together, so the subtraction leaves the length of the name.
      const std::string name =
          message.substr(std::string("✅ ").size(), message.size() - std::string("✅  完成").size());
      EXPECT_TRUE(announced.count(name)) << name << " reported before it was announced";
    }
  }
  EXPECT_EQ(finished, 4u);
  EXPECT_EQ(announced, std::set<std::string>(names.begin(), names.end()));
}

bool process_gone(int pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. An ended child that has
  // not been waited for still exists, so ESRCH also shows that the job collected it.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A failing tile ends the runs beside it at once: no run is left, no tile file stays (the
// failing run's part-written one neither), and the job fails with that tile's message.
TEST_F(SliceVideo, AFailingTileSideBySideStopsTheOthersAndLeavesNoFile) {
  // The failing run leaves a partial file, and the others would sleep for 30 s. Finishing within
  // the 10 s limit below means they were ended, not waited for.
  FakeFfmpeg fake(scratch, {.fail_run = 3, .output_before_failing = true, .hang_ms = 30000});
  use_fake(fake);
  const std::string dir = scratch.path().string();
  const auto args = with(request(dir + "/show.mp4", "", 2, 3), "jobs", 4);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = slice(args);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  ASSERT_FALSE(outcome.ok());
  const auto runs = fake.runs();
  // Four runs may be under way at once, but the third can fail before the fourth has started, so
  // three or four are both correct. Two of the six tiles are left over in either case.
  ASSERT_GE(runs.size(), 3u);
  EXPECT_LE(runs.size(), 4u) << "no tile starts after the failure";
  // Which tile becomes the third run depends on who gets the fake's lock. The fake counts and logs
  // under the same lock, so the third log entry is the run that failed.
  const std::string failed = fs::path(runs[2].back()).filename().string();
  EXPECT_EQ(outcome.error(), "切割 " + failed + " 时发生错误。");
  for (const int pid : fake.pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  for (const auto& run : runs) EXPECT_FALSE(fs::exists(run.back())) << run.back();
}

// A stop ends every run under way, removes what they wrote, and the job is cancelled.
TEST_F(SliceVideo, AStopEndsEveryRunSideBySide) {
  FakeFfmpeg fake(scratch, {.hang_ms = 30000});
  use_fake(fake);
  const std::string dir = scratch.path().string();
  // Three jobs for four tiles leave one tile waiting, so the test can see that a stop keeps it
  // from starting.
  const slicing::SliceRequest request = two_by_two(dir + "/show.mp4", 3);
  std::stop_source stop;
  std::vector<std::string> seen;
  // The job runs on its own thread so that this one can stop it. The future is declared after
  // everything the lambda captures: its destructor waits for the job, so an early return from an
  // ASSERT leaves those objects alive until the job ends.
  auto job = std::async(std::launch::async, [&] {
    return slicing::run_slice_job(
        request, slicing::FfmpegProgram{"ffmpeg", true},
        {.progress = [&](const ProgressPayload& p) { seen.push_back(p.message); }},
        stop.get_token());
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A process id in the log means that run has really started. The deadline keeps a job that
  // starts too few runs from blocking the test, and at 20 s it is shorter than the runs' 30 s
  // sleep.
  while (fake.pids().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(fake.pids().size(), 3u);
  stop.request_stop();
  auto outcome = job.get();

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "切割已取消。");
  EXPECT_EQ(outcome.kind(), FailureKind::cancelled);
  EXPECT_EQ(fake.runs().size(), 3u) << "the fourth tile never starts";
  for (const int pid : fake.pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  for (const auto& run : fake.runs()) EXPECT_FALSE(fs::exists(run.back())) << run.back();
  // Read after job.get(), when the job no longer adds messages.
  EXPECT_EQ(seen.size(), 3u);  // three announced, none finished
}

}  // namespace
}  // namespace velmora
