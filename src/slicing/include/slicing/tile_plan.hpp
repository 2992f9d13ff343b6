// SPDX-License-Identifier: MIT
#pragma once
// What a slicing job computes before it runs anything: the tile geometry, the output names, the
// FFmpeg argument list of each tile and the progress messages. All pure functions of the job's
// arguments, so each piece is tested on its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"

namespace velmora::slicing {

// Blend bands are whole cells of this many pixels.
inline constexpr std::int32_t kBlendCell = 80;

// A single-precision value as a 32-bit integer: truncated toward zero, NaN gives 0, values beyond
// the range give its nearest end (the conversion the geometry is defined with).
std::int32_t saturating_i32(float value);

// The wall the tiles are cut from. The cell counts and the overlaps are computed in single
// precision, which decides borderline cases (8000 px at 53 % overlaps 52 cells, not 53). The
// integer members are 64-bit so that absurd sizes give large numbers instead of overflow.
struct TileGeometry {
  std::int32_t cells_x = 0;
  std::int32_t cells_y = 0;
  float blend_fraction = 0;
  std::int64_t overlap_x = 0;
  std::int64_t overlap_y = 0;
  std::int64_t stride_x = 0;
  std::int64_t stride_y = 0;
  std::int64_t scaled_width = 0;
  std::int64_t scaled_height = 0;
  std::int64_t tile_count = 0;

  static TileGeometry compute(std::int32_t out_width, std::int32_t out_height,
                              std::int32_t blend_pct, std::int32_t rows, std::int32_t cols);
};

// The last component of `path` as a path library sees it (trailing "/" and "." ignored); empty
// when there is none: "", "/", ".", or a last component "..".
std::string_view path_file_name(std::string_view path);

// The file name without its final extension: ".clip" stays ".clip", "archive.tar.mp4" gives
// "archive.tar", "take." gives "take".
std::string_view file_stem(std::string_view file_name);

// Where the tiles go and what their names start with.
struct OutputNaming {
  std::string directory;  // the input path without its last component; "" for a bare name
  std::string prefix;     // the trimmed prefix argument, or the input's stem when that is blank
};
OutputNaming output_naming(std::string_view input_path, std::string_view prefix_argument);

// "{prefix}_({row},{col})_组{group}_{index:02}.mp4"; row and column counted from 1.
std::string tile_file_name(std::string_view prefix, std::int64_t row, std::int64_t col,
                           std::int32_t group, std::int64_t index);

// The directory joined with the file name, as text ("" + name gives the bare name).
std::string join_output_path(std::string_view directory, std::string_view file_name);

// A rectangle in pixels of the stretched wall picture: what FFmpeg's crop filter takes.
struct CropRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
};

// The tile in row r and column c (both counted from 0): out_width x out_height at
// (c * stride_x, r * stride_y).
CropRect tile_crop(const TileGeometry& geometry, std::int32_t out_width, std::int32_t out_height,
                   std::int64_t r, std::int64_t c);

// The same rectangle in the source's own pixels: the stretch maps the source's width onto
// `scaled_width` and its height onto `scaled_height`. Only meaningful when both are positive.
struct SourceRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};
SourceRect source_rect(const TileGeometry& geometry, const CropRect& crop,
                       std::int32_t source_width, std::int32_t source_height);

// "scale={sw}:{sh},setsar=1,crop={w}:{h}:{x}:{y}" with the tile_crop() of row r and column c.
std::string tile_filter(const TileGeometry& geometry, std::int32_t out_width,
                        std::int32_t out_height, std::int64_t r, std::int64_t c);

// A path as FFmpeg must receive it to open it as a plain file. FFmpeg reads a path with ":"
// before its first "/" as a protocol ("take:1.mp4", "tcp://…", "concat:…") and "-" as a standard
// stream; such paths get "file:" in front (FFmpeg's file protocol drops it again). Every other
// path is passed as it is.
std::string ffmpeg_path_argument(std::string_view path);

// The output path as FFmpeg must receive it: as ffmpeg_path_argument(), and a relative path that
// begins with "-" (which would be taken for an option) gets "./" in front. Same file either way.
std::string output_argument(std::string_view output_path);

// The prefix argument is part of a file name: one holding "/" would put tiles outside the
// source's folder, and control characters make names no operator can type. Fails with
// "前缀不能包含路径分隔符或控制字符：{prefix}".
Status check_prefix(std::string_view prefix_argument);

// The tiles' frame rate as the operator chose it: a fixed rate, or the source's own.
struct FrameRateChoice {
  bool source = false;  // keep the source's rate (probed)
  std::int32_t fps = 30;

  bool operator==(const FrameRateChoice&) const = default;
};

// "source", "25", "30", "50" or "60"; anything else fails with the choices named.
Outcome<FrameRateChoice> parse_frame_rate(std::string_view text);

// What goes after "-r" and "-g": the output rate as FFmpeg reads it ("25", "30000/1001") and a
// key frame every second of it. The default is the slicer's fixed 30 frames per second.
struct TileRate {
  std::string rate = "30";
  std::int32_t keyframe_interval = 30;

  bool operator==(const TileRate&) const = default;
};

// A fixed choice gives its rate; the source's rate is `probed` ("25/1", "30000/1001", as ffprobe
// writes it), reduced to a whole number when it is one. A probed rate that is no positive
// fraction fails.
Outcome<TileRate> tile_rate(const FrameRateChoice& choice, std::string_view probed = {});

// The 22 arguments of one tile's FFmpeg run, in order, without the program name. Only the values
// after "-r" and "-g" depend on `rate`.
std::vector<std::string> ffmpeg_arguments(std::string_view input_path, std::string_view filter,
                                          std::string_view output_path, const TileRate& rate = {});

// "正在切割：{name} ({index}/{count})" and "✅ {name} 完成".
std::string cutting_message(std::string_view file_name, std::int64_t index, std::int64_t count);
std::string finished_message(std::string_view file_name);

}  // namespace velmora::slicing
