// SPDX-License-Identifier: MIT
// The pure parts of slicing: geometry, names, the FFmpeg argument list, messages, text helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "slicing/cut_plan.hpp"
#include "slicing/preview.hpp"
#include "slicing/tile_plan.hpp"

namespace velmora::slicing {
namespace {

// Checks the calculations that turn a video size, a blend percentage and a rows by columns grid
// into tile geometry, file names, crop filters, FFmpeg and ffprobe argument lists, and a number of
// simultaneous runs. Most tests walk a table of inputs and expected results, and the loops name
// the failing row through a trace or a streamed value. TileGeometry::compute comes first in the
// chain: its strides and stretched size feed the crop filter, the preview rectangle and the memory
// estimate. Expected values are literals worked out by hand, so a change to a rounding rule or to
// argument order shows up here. No child process is started, and only the last check reads the
// real machine.
struct GeometryCase {
  const char* what;
  std::int32_t width, height, blend, rows, cols;
  std::int32_t cells_x, cells_y;
  std::int64_t overlap_x, overlap_y, stride_x, stride_y, scaled_width, scaled_height, tiles;
};

// Cells are 80 pixels and a partial cell counts as whole, so 1080 / 80 = 13.5 gives 14. The
// overlap is the blend share of the cells, cut to whole cells: 20% of 24 is 4.8, so 4 cells or 320
// pixels. The stride is the tile size less the overlap, 1920 - 320 = 1600, and the stretched width
// is (cols - 1) strides plus one tile, 1600 + 1920 = 3520.
TEST(TileGeometry, WorkedExamples) {
  // The odd rows pin results that are passed on unclamped. With no rows the height formula still
  // runs, -1 * 920 + 1080 = 160, with zero tiles. At blend 100 the 14 rounded-up cells cover 1120
  // pixels, more than the 1080 of the tile, so the vertical stride is -40. For a negative size the
  // cell count rounds towards zero: -100 / 80 gives -1 and -1 / 80 gives 0.
  const GeometryCase cases[] = {
      {"1920x1080 20% 1x2", 1920, 1080, 20, 1, 2, 24, 14, 320, 160, 1600, 920, 3520, 1080, 2},
      {"3840x2160 20%", 3840, 2160, 20, 1, 1, 48, 27, 720, 400, 3120, 1760, 3840, 2160, 1},
      {"blend 0 gives no overlap", 1920, 1080, 0, 2, 3, 24, 14, 0, 0, 1920, 1080, 5760, 2160, 6},
      {"blend 50", 1920, 1080, 50, 1, 1, 24, 14, 960, 560, 960, 520, 1920, 1080, 1},
      {"partial cell counts", 1000, 1080, 20, 1, 1, 13, 14, 160, 160, 840, 920, 1000, 1080, 1},
      {"single precision 100 x 0.53", 8000, 80, 53, 1, 1, 100, 1, 4160, 0, 3840, 80, 8000, 80, 1},
      {"blend 100 leaves strides 0 and -40", 1920, 1080, 100, 1, 2, 24, 14, 1920, 1120, 0, -40,
       1920, 1080, 2},
      {"no rows", 1920, 1080, 20, 0, 2, 24, 14, 320, 160, 1600, 920, 3520, 160, 0},
      {"negative size", -100, -1, 20, 1, 1, -1, 0, 0, 0, -100, -1, -100, -1, 1},
      {"3x4 matrix", 1920, 1080, 20, 3, 4, 24, 14, 320, 160, 1600, 920, 6720, 2920, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = TileGeometry::compute(c.width, c.height, c.blend, c.rows, c.cols);
    EXPECT_EQ(g.cells_x, c.cells_x);
    EXPECT_EQ(g.cells_y, c.cells_y);
    EXPECT_EQ(g.overlap_x, c.overlap_x);
    EXPECT_EQ(g.overlap_y, c.overlap_y);
    EXPECT_EQ(g.stride_x, c.stride_x);
    EXPECT_EQ(g.stride_y, c.stride_y);
    EXPECT_EQ(g.scaled_width, c.scaled_width);
    EXPECT_EQ(g.scaled_height, c.scaled_height);
    EXPECT_EQ(g.tile_count, c.tiles);
  }
}

// Computing in double would give 53 cells of overlap here, 4240 pixels instead of the 4160 in the
// table above, so the fraction must stay a float all the way through.
TEST(TileGeometry, BlendFractionIsSinglePrecision) {
  auto g = TileGeometry::compute(8000, 80, 53, 1, 1);
  // Exact equality is intended: both sides are the same single-precision division, so a tolerance
  // would hide a change of type.
  EXPECT_EQ(g.blend_fraction, 53.0f / 100.0f);
  // The product is just below 53 in single precision, which is why 52 cells result.
  EXPECT_LT(100.0f * g.blend_fraction, 53.0f);
}

// The cell count of the overlap is clamped to the 32-bit range first and only then multiplied by
// the cell size in 64 bits, so the expected overlap is exactly the 32-bit limit times kBlendCell.
TEST(TileGeometry, HugeValuesSaturateInsteadOfOverflowing) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  auto big = TileGeometry::compute(max, max, max, 1, 1);
  EXPECT_EQ(big.overlap_x, std::int64_t{max} * kBlendCell);
  EXPECT_EQ(big.stride_x, std::int64_t{max} - std::int64_t{max} * kBlendCell);
  auto negative = TileGeometry::compute(max, 80, min, 1, 1);
  EXPECT_EQ(negative.overlap_x, std::int64_t{min} * kBlendCell);
  // The tile count is a 64-bit product. The largest rows and cols give just under 2^62, which
  // still fits, whereas a 32-bit multiplication would overflow.
  auto many = TileGeometry::compute(80, 80, 0, max, max);
  EXPECT_EQ(many.tile_count, std::int64_t{max} * max);
}

// Converting an out-of-range float or a NaN to an integer with a plain cast is undefined behaviour
// in C++, so each such input needs a defined answer: the nearer limit, or 0 for NaN. Values in
// range drop their fraction towards zero, so -1.9 gives -1, not -2.
TEST(SaturatingConversion, TruncatesAndClamps) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  const std::pair<float, std::int32_t> cases[] = {
      {1.9f, 1},
      {-1.9f, -1},
      {-0.5f, 0},
      {2147483520.0f, 2147483520},  // 2^31 - 128, the largest float below 2^31
      {2147483648.0f, max},
      {std::numeric_limits<float>::infinity(), max},
      {-2147483648.0f, min},
      {-3e9f, min},
      {-std::numeric_limits<float>::infinity(), min},
      {std::nanf(""), 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(saturating_i32(value), expected) << value;
}

// Row and column are one-based in names. The index is padded to at least two digits and is not cut
// when longer, so 2 becomes 02 and 200 stays 200. The group is printed as given, sign included.
TEST(TileNames, FileNameTemplate) {
  struct Case {
    const char* prefix;
    std::int64_t row, col;
    std::int32_t group;
    std::int64_t index;
    const char* expected;
  };
  const Case cases[] = {
      {"show", 1, 2, 1, 2, "show_(1,2)_组1_02.mp4"},
      {"show", 3, 4, 1, 12, "show_(3,4)_组1_12.mp4"},
      {"show", 3, 1, 7, 9, "show_(3,1)_组7_09.mp4"},
      {"wall", 10, 20, 1, 200, "wall_(10,20)_组1_200.mp4"},
      {"", 1, 1, -3, 1, "_(1,1)_组-3_01.mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tile_file_name(c.prefix, c.row, c.col, c.group, c.index), c.expected);
}

// Only the text after the last dot is dropped, so archive.tar.mp4 keeps archive.tar. A dot in
// first position does not start an extension, which is why .clip stays whole.
TEST(TileNames, StemRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"show.mp4", "show"},
      {".clip", ".clip"},
      {"archive.tar.mp4", "archive.tar"},
      {"take.", "take"},
      {"clip.final.mov", "clip.final"},
      {"noext", "noext"},
      {"..hidden.mp4", "..hidden"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(file_stem(name), stem) << name;
}

// The prefix is trimmed first, and if nothing is left the stem of the input's file name takes its
// place. Trimming covers Unicode white space such as U+3000 and U+00A0, while a byte that is not
// valid UTF-8, \xff, is kept.
TEST(TileNames, DirectoryAndPrefix) {
  struct Case {
    const char* input;
    const char* prefix;
    const char* directory;
    const char* expected_prefix;
  };
  // Trailing slashes and a final "." are skipped when looking for the file name, so a/b/. still
  // yields directory a and prefix b. A path ending in ".." has no file name, and the prefix is
  // then empty, as it is for "/" and for an empty input.
  const Case cases[] = {
      {"/media/show.mp4", "", "/media", "show"},
      {"/media/show.mp4", "  stage  ", "/media", "stage"},
      {"/media/show.mp4", "   ", "/media", "show"},
      {"/media/show.mp4", "\u3000stage\t\n", "/media", "stage"},
      {"/media/show.mp4", "\u00a0\u2003\u205f\u0085", "/media", "show"},
      {"/media/show.mp4", " my show ", "/media", "my show"},
      {"/media/show.mp4", "\xff ", "/media", "\xff"},
      {"/m/clip.final.mov", " ", "/m", "clip.final"},
      {"show.mp4", "", "", "show"},
      {"./show.mp4", "", ".", "show"},
      {"/show.mp4", "", "/", "show"},
      {"a//b/c.mp4", "", "a//b", "c"},
      {"a/b/", "", "a", "b"},
      {"a/b/.", "", "a", "b"},
      {"", " ", "", ""},
      {"/", "", "/", ""},
      {".", "", "", ""},
      {"a/b/..", "", "a/b", ""},
      {"x/y.mp4", "\u00a0名\u2003", "x", "名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " | " + c.prefix);
    auto naming = output_naming(c.input, c.prefix);
    EXPECT_EQ(naming.directory, c.directory);
    EXPECT_EQ(naming.prefix, c.expected_prefix);
  }
}

// An empty directory must not add a slash, or a relative output would land in the root folder; the
// root itself must not get a second one.
TEST(TileNames, OutputPathJoin) {
  EXPECT_EQ(join_output_path("", "a.mp4"), "a.mp4");
  EXPECT_EQ(join_output_path("/", "a.mp4"), "/a.mp4");
  EXPECT_EQ(join_output_path("/media", "a.mp4"), "/media/a.mp4");
  EXPECT_EQ(join_output_path(".", "a.mp4"), "./a.mp4");
}

// Row and column are zero-based here, unlike in file names. The offset is column times stride_x
// and row times stride_y, so tile (1,1) starts at 1600:920 in a picture stretched to 3520 by 1080
// + 920 = 2000.
TEST(TileFilter, CropOffsetsFollowStrides) {
  auto g = TileGeometry::compute(1920, 1080, 20, 2, 2);
  EXPECT_EQ(tile_filter(g, 1920, 1080, 0, 0), "scale=3520:2000,setsar=1,crop=1920:1080:0:0");
  EXPECT_EQ(tile_filter(g, 1920, 1080, 0, 1), "scale=3520:2000,setsar=1,crop=1920:1080:1600:0");
  EXPECT_EQ(tile_filter(g, 1920, 1080, 1, 1), "scale=3520:2000,setsar=1,crop=1920:1080:1600:920");
  // With full blend the negative stride reaches the filter text unchanged: two rows give a height
  // of 1080 - 40 = 1040 and the second row a crop offset of -40.
  auto wide = TileGeometry::compute(1920, 1080, 100, 2, 1);
  EXPECT_EQ(tile_filter(wide, 1920, 1080, 1, 0), "scale=1920:1040,setsar=1,crop=1920:1080:0:-40");
}

// The rectangle the page draws and the crop FFmpeg is given come from one function.
TEST(TileCrop, TheFilterCropsTheRectangleAndTheSourceRectangleScalesIt) {
  const auto g = TileGeometry::compute(1920, 1080, 20, 2, 2);  // stretched to 3520 x 2000
  const CropRect crop = tile_crop(g, 1920, 1080, 1, 1);
  EXPECT_EQ(tile_filter(g, 1920, 1080, 1, 1),
            "scale=3520:2000,setsar=1,crop=1920:1080:" + std::to_string(crop.x) + ":" +
                std::to_string(crop.y));
  EXPECT_EQ(crop.x, 1600);
  EXPECT_EQ(crop.y, 920);
  // Each side is scaled by picture size over stretched size, here 352 / 3520 and 200 / 2000, so x
  // = 1600 becomes 160 and the 1920 wide crop becomes 192.
  const SourceRect rect = source_rect(g, crop, 352, 200);  // a tenth of the stretched size
  EXPECT_DOUBLE_EQ(rect.x, 160.0);
  EXPECT_DOUBLE_EQ(rect.y, 92.0);
  EXPECT_DOUBLE_EQ(rect.w, 192.0);
  EXPECT_DOUBLE_EQ(rect.h, 108.0);
}

// The duration arrives as text in seconds and is rounded to whole milliseconds, 12.3456 s to
// 12346. A duration of N/A is not an error; it reads as 0.
TEST(Preview, ProbeAnswersAndArguments) {
  auto facts = read_probe_answer(
      R"({"programs":[],"streams":[{"width":1920,"height":1080}],"format":{"duration":"12.345600"}})");
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->width, 1920);
  EXPECT_EQ(facts->height, 1080);
  EXPECT_EQ(facts->duration_ms, 12346);
  facts =
      read_probe_answer(R"({"streams":[{"width":64,"height":48}],"format":{"duration":"N/A"}})");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->duration_ms, 0);
  // Errors are compared by their start because the message for broken JSON goes on with detail
  // after the colon.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"streams":[]})", "没有视频流"},
      {R"({"streams":[{"width":0,"height":48}]})", "视频流没有有效的尺寸"},
      {"[1,", "ffprobe 的回答不是 JSON："},
  };
  for (const auto& [answer, text] : refused) {
    auto read = read_probe_answer(answer);
    ASSERT_FALSE(read) << answer;
    EXPECT_TRUE(read.error().starts_with(text)) << read.error();
  }
  // The seek time stands before "-i", which makes FFmpeg seek in the input rather than decode and
  // discard everything up to that point. The height of -2 keeps the aspect ratio and gives an even
  // number.
  EXPECT_EQ(frame_arguments("-x:y.mp4", 1234, 480),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-ss", "1.234", "-i",
                                      "file:-x:y.mp4", "-frames:v", "1", "-vf", "scale=480:-2",
                                      "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "5", "pipe:1"}));
  // Element 4 is the seek time. Milliseconds are padded to three digits: without the zero, 50 ms
  // would read as 0.50, half a second.
  EXPECT_EQ(frame_arguments("a.mp4", 50, 16)[4], "0.050");
  // The ffprobe sits in the same folder as the given ffmpeg, and the flag is carried over
  // unchanged; a bare program name stays bare.
  EXPECT_EQ(ffprobe_beside(FfmpegProgram{"/opt/ff/bin/ffmpeg", false}),
            (FfmpegProgram{"/opt/ff/bin/ffprobe", false}));
  EXPECT_EQ(ffprobe_beside(FfmpegProgram{"ffmpeg", true}), (FfmpegProgram{"ffprobe", true}));
}

TEST(Preview, Base64) {
  // The groups of one, two and three bytes cover both padding lengths and none. The last input is
  // built with an explicit length because its third byte is zero, which would otherwise end the
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xd8\x00", 3), "/9gA"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out);
}

TEST(FfmpegArguments, TwentyTwoInOrder) {
  // The leading space in the input path is deliberate: the path is passed on untrimmed. The output
  // path stands last, after "-y", and the values are separate arguments, so spaces and brackets
  // need no quoting.
  const std::vector<std::string> expected = {
      "-i",       " /media/show.mp4",
      "-vf",      "scale=3520:1080,setsar=1,crop=1920:1080:1600:0",
      "-c:v",     "libx264",
      "-r",       "30",
      "-g",       "30",
      "-b:v",     "5M",
      "-maxrate", "6M",
      "-bufsize", "10M",
      "-pix_fmt", "yuv420p",
      "-preset",  "fast",
      "-y",       "/media/show_(1,2)_组1_02.mp4"};
  EXPECT_EQ(ffmpeg_arguments(" /media/show.mp4", "scale=3520:1080,setsar=1,crop=1920:1080:1600:0",
                             "/media/show_(1,2)_组1_02.mp4"),
            expected);
}

TEST(FfmpegArguments, OutputNeverReadAsOptionOrProtocol) {
  // A colon before the first slash would be read as a protocol, so such paths get "file:". A
  // leading "-" would be read as an option, so it gets "./". A lone "-" means standard output and
  // becomes file:-. In dir/a:b the slash comes first, so nothing changes.
  const std::pair<const char*, const char*> cases[] = {
      {"/media/show_(1,1)_组1_01.mp4", "/media/show_(1,1)_组1_01.mp4"},
      {"show_(1,1)_组1_01.mp4", "show_(1,1)_组1_01.mp4"},
      {"-show_(1,1)_组1_01.mp4", "./-show_(1,1)_组1_01.mp4"},
      {"-dir/show_(1,1)_组1_01.mp4", "./-dir/show_(1,1)_组1_01.mp4"},
      {"/media/-show_(1,1)_组1_01.mp4", "/media/-show_(1,1)_组1_01.mp4"},
      {"pipe:_(1,1)_组1_01.mp4", "file:pipe:_(1,1)_组1_01.mp4"},
      {"take:1_(1,1)_组1_01.mp4", "file:take:1_(1,1)_组1_01.mp4"},
      {"tcp://h:1/x_(1,1)_组1_01.mp4", "file:tcp://h:1/x_(1,1)_组1_01.mp4"},
      {"-", "file:-"},
      {"dir/a:b_(1,1)_组1_01.mp4", "dir/a:b_(1,1)_组1_01.mp4"},
  };
  for (const auto& [path, argument] : cases) {
    EXPECT_EQ(output_argument(path), argument);
    EXPECT_EQ(ffmpeg_arguments("in.mp4", "f", path).back(), argument);
  }
}

// Only what FFmpeg would open as a protocol or a standard stream changes; every other input is
// passed exactly as given (spaces and a leading "-" included: it follows "-i").
TEST(FfmpegArguments, InputNeverReadAsProtocolOrStandardInput) {
  // A path that already starts with file: gets a second one, because the whole text is the name of
  // a file and FFmpeg strips only the first.
  const std::pair<const char*, const char*> cases[] = {
      {"/media/show.mp4", "/media/show.mp4"},
      {" /media/show.mp4", " /media/show.mp4"},
      {"show.mp4", "show.mp4"},
      {"-clip.mp4", "-clip.mp4"},
      {"", ""},
      {"dir/take:1.mp4", "dir/take:1.mp4"},
      {"/media/a:b.mp4", "/media/a:b.mp4"},
      {"take:1.mp4", "file:take:1.mp4"},
      {"concat:a.mp4|b.mp4", "file:concat:a.mp4|b.mp4"},
      {"tcp://10.0.0.1:9/x", "file:tcp://10.0.0.1:9/x"},
      {"pipe:0", "file:pipe:0"},
      {"file:x.mp4", "file:file:x.mp4"},
      {"-", "file:-"},
  };
  for (const auto& [path, argument] : cases) {
    EXPECT_EQ(ffmpeg_path_argument(path), argument) << path;
    auto arguments = ffmpeg_arguments(path, "f", "/out/x.mp4");
    // Stops the test before the indexed reads below if the list has changed length.
    ASSERT_EQ(arguments.size(), 22u);
    EXPECT_EQ(arguments[1], argument) << path;
    // Element 6 follows "-i" in the frame command, so all three commands are held to the same path
    // rule.
    EXPECT_EQ(frame_arguments(path, 0, 16)[6], argument) << path;
    EXPECT_EQ(probe_arguments(path).back(), argument) << path;
  }
}

// The prefix becomes part of a file name, so a slash would move the output to another folder. A
// backslash and ".." are accepted: neither separates folders here without a slash.
TEST(Prefix, PathSeparatorsAndControlCharactersRefused) {
  // Control characters include DEL and the two-byte UTF-8 forms of U+0080 to U+009F, such as
  // \xc2\x85. The literals are split before "b" because a hex escape takes in every hex digit that
  // follows, and b is one.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"  stage\t", true},
      {"\tstage\n", true},  // surrounding white space is trimmed before use
      {"舞台 1", true},
      {"..", true},
      {"a\\b", true},
      {"../../x", false},
      {"/tmp/x", false},
      {"a/b", false},
      {"a\nb", false},
      {"a\x01"
       "b",
       false},
      {"a\x7f", false},
      {"a\xc2\x85"
       "b",
       false},
      {"a\xc2\x9f"
       "b",
       false},
  };
  for (const auto& [prefix, accepted] : cases) {
    auto checked = check_prefix(prefix);
    EXPECT_EQ(checked.ok(), accepted) << prefix;
    if (!accepted) {
      // The message carries the prefix exactly as entered, untrimmed and with its control
      // characters.
      EXPECT_EQ(checked.error(), "前缀不能包含路径分隔符或控制字符：" + prefix);
      EXPECT_EQ(checked.kind(), FailureKind::invalid_argument);
    }
  }
}

TEST(ProgressMessages, Wording) {
  EXPECT_EQ(cutting_message("show_(1,1)_组1_01.mp4", 1, 2),
            "正在切割：show_(1,1)_组1_01.mp4 (1/2)");
  EXPECT_EQ(finished_message("show_(1,1)_组1_01.mp4"), "✅ show_(1,1)_组1_01.mp4 完成");
}

// A choice must match exactly one of the listed texts; case, spaces and decimals are not forgiven.
// The chosen rate then yields two values: the text for "-r" and the whole number for "-g", the
// distance between key frames.
TEST(FrameRate, ChoicesAndTheirArguments) {
  const std::pair<const char*, std::optional<FrameRateChoice>> choices[] = {
      {"source", FrameRateChoice{true, 0}},
      {"25", FrameRateChoice{false, 25}},
      {"30", FrameRateChoice{false, 30}},
      {"50", FrameRateChoice{false, 50}},
      {"60", FrameRateChoice{false, 60}},
      {"24", std::nullopt},
      {"", std::nullopt},
      {"Source", std::nullopt},
      {"30.0", std::nullopt},
      {" 30", std::nullopt},
  };
  for (const auto& [text, expected] : choices) {
    auto parsed = parse_frame_rate(text);
    // Has to be an ASSERT: reading the value of a failed parse, or of an empty optional, would not
    // be valid.
    ASSERT_EQ(parsed.ok(), expected.has_value()) << text;
    if (expected)
      EXPECT_EQ(*parsed, *expected) << text;
    else
      EXPECT_EQ(parsed.kind(), FailureKind::invalid_argument) << text;
  }

  const FrameRateChoice source{true, 0};
  // A fraction goes to FFmpeg unchanged to keep the exact rate, while the key frame distance is a
  // whole number of at least 1: 30000/1001 is about 29.97 and gives 30, and 1/2 gives 1. A zero on
  // either side, a minus sign, or a number as long as 1234567890 is refused.
  const std::tuple<FrameRateChoice, const char*, std::optional<TileRate>> rates[] = {
      {FrameRateChoice{false, 25}, "", TileRate{"25", 25}},
      {FrameRateChoice{false, 60}, "25/1", TileRate{"60", 60}},  // a fixed rate ignores the probe
      {source, "25/1", TileRate{"25", 25}},
      {source, "50", TileRate{"50", 50}},
      {source, "30000/1001", TileRate{"30000/1001", 30}},
      {source, "24000/1001", TileRate{"24000/1001", 24}},
      {source, "1/2", TileRate{"1/2", 1}},
      {source, "", std::nullopt},
      {source, "0/0", std::nullopt},
      {source, "25/0", std::nullopt},
      {source, "-25/1", std::nullopt},
      {source, "N/A", std::nullopt},
      {source, "1234567890/1", std::nullopt},
  };
  for (const auto& [choice, probed, expected] : rates) {
    auto rate = tile_rate(choice, probed);
    ASSERT_EQ(rate.ok(), expected.has_value()) << probed;
    if (expected) {
      EXPECT_EQ(*rate, *expected) << probed;
    }
  }

  // Only the values after "-r" and "-g" change.
  const auto plain = ffmpeg_arguments("in.mp4", "f", "out.mp4");
  // A default TileRate must produce the same arguments as leaving it out, which ties the default
  // to the "30" and "30" of the full list above.
  EXPECT_EQ(plain, ffmpeg_arguments("in.mp4", "f", "out.mp4", TileRate{}));
  auto expected = plain;
  expected[7] = "30000/1001";
  expected[9] = "30";
  EXPECT_EQ(ffmpeg_arguments("in.mp4", "f", "out.mp4", TileRate{"30000/1001", 30}), expected);
}

// The average rate is preferred, and r_frame_rate is used when the average is 0/0. With neither
// present the probe still succeeds and the rate stays empty; tile_rate refuses it later if the
// source rate was chosen.
TEST(Preview, ProbeAnswerKeepsTheFrameRate) {
  const std::pair<const char*, const char*> answers[] = {
      {R"({"streams":[{"width":8,"height":8,"avg_frame_rate":"25/1","r_frame_rate":"50/1"}]})",
       "25/1"},
      {R"({"streams":[{"width":8,"height":8,"avg_frame_rate":"0/0","r_frame_rate":"30/1"}]})",
       "30/1"},
      {R"({"streams":[{"width":8,"height":8}]})", ""},
  };
  for (const auto& [answer, rate] : answers) {
    auto facts = read_probe_answer(answer);
    ASSERT_TRUE(facts) << answer;
    EXPECT_EQ(facts->frame_rate, rate) << answer;
  }
}

TEST(CutPlan, CoresAndMemoryBoundTheRunsAtOnce) {
  constexpr std::uint64_t GiB = 1ULL << 30;
  // The tile size and blend match the 1920 by 1080 passed to the estimate and the plan below, so
  // only the grid varies between cases.
  const auto wall = [](std::int32_t rows, std::int32_t cols) {
    return TileGeometry::compute(1920, 1080, 20, rows, cols);
  };
  // One 1080p tile's run of a 2 x 2 wall is about 1 GB, growing a little with the wall.
  const auto small = run_peak_estimate(wall(2, 2), 1920, 1080);
  EXPECT_GT(small, 9 * GiB / 10);
  EXPECT_LT(small, 11 * GiB / 10);
  EXPECT_GT(run_peak_estimate(wall(4, 4), 1920, 1080), small);

  struct Case {
    const char* what;
    std::int32_t requested, rows, cols, cores;
    std::uint64_t available;
    std::int32_t jobs;
    const char* reason;
  };
  // A request of 0 means choose automatically, and then the lowest limit wins and names the
  // reason. The core rows fit one run per four cores, rounded down but at least one: 15 gives 3,
  // 16 gives 4, 1 gives 1. Available memory of 0 means unknown and sets no limit. A grid without
  // tiles is planned as one. An explicit request skips cores and memory but is still cut to the
  // tile count, 9 to 4.
  const Case cases[] = {
      {"one as asked", 1, 4, 4, 15, 24 * GiB, 1, "同时切割 1 块：按指定"},
      {"asked for more than the tiles", 9, 2, 2, 15, 24 * GiB, 4, "同时切割 4 块：按指定"},
      {"cores decide on a large machine", 0, 4, 4, 15, 24 * GiB, 3, "同时切割 3 块：按 CPU"},
      {"cores decide on eight", 0, 3, 3, 8, 24 * GiB, 2, "同时切割 2 块：按 CPU"},
      {"memory decides", 0, 4, 4, 15, 5 * GiB, 2, "同时切割 2 块：受内存限制"},
      {"never below one", 0, 4, 4, 15, GiB / 4, 1, "同时切割 1 块：受内存限制"},
      {"the tiles decide", 0, 1, 2, 64, 64 * GiB, 2, "同时切割 2 块：共 2 块"},
      {"unknown memory leaves the cores", 0, 4, 4, 15, 0, 3, "同时切割 3 块：按 CPU"},
      {"sixteen cores", 0, 4, 4, 16, 24 * GiB, 4, "同时切割 4 块：按 CPU"},
      {"one core", 0, 2, 2, 1, 24 * GiB, 1, "同时切割 1 块：按 CPU"},
      {"no tiles", 0, 0, 2, 15, 24 * GiB, 1, "同时切割 1 块：共 1 块"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan =
        plan_cut(c.requested, wall(c.rows, c.cols), 1920, 1080, MachineFacts{c.cores, c.available});
    EXPECT_EQ(plan.jobs, c.jobs);
    // Only the start is fixed, since the reason may go on with figures after it.
    EXPECT_TRUE(plan.reason.starts_with(c.reason)) << plan.reason;
  }
  // These values come from the machine running the test, so only lower bounds can be checked. The
  // memory check needs a platform where the amount can be read, because 0 stands for unknown.
  const auto facts = machine_facts();
  EXPECT_GE(facts.cores, 1);
  EXPECT_GT(facts.available_bytes, 0u);
}

}  // namespace
}  // namespace velmora::slicing
