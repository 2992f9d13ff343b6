#include "slicing/tile_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/utf8.hpp"

namespace velmora::slicing {

std::int32_t saturating_i32(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 is exactly representable; every float below it is at most 2^31 - 128.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

TileGeometry TileGeometry::compute(std::int32_t out_width, std::int32_t out_height,
                                   std::int32_t blend_pct, std::int32_t rows, std::int32_t cols) {
  constexpr float cell = static_cast<float>(kBlendCell);
  TileGeometry g;
  g.cells_x = saturating_i32(std::ceil(static_cast<float>(out_width) / cell));
  g.cells_y = saturating_i32(std::ceil(static_cast<float>(out_height) / cell));
  g.blend_fraction = static_cast<float>(blend_pct) / 100.0f;
  g.overlap_x =
      std::int64_t{saturating_i32(static_cast<float>(g.cells_x) * g.blend_fraction)} * kBlendCell;
  g.overlap_y =
      std::int64_t{saturating_i32(static_cast<float>(g.cells_y) * g.blend_fraction)} * kBlendCell;
  g.stride_x = out_width - g.overlap_x;
  g.stride_y = out_height - g.overlap_y;
  g.scaled_width = g.stride_x * cols + g.overlap_x;
  g.scaled_height = g.stride_y * rows + g.overlap_y;
  g.tile_count = std::int64_t{rows} * cols;
  return g;
}

namespace {

// The path's components, with empty and "." components dropped except a leading ".". The
// views point into `path`.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && (part != "." || at == 0)) parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

}  // namespace

std::string_view path_file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return {};
  std::string_view last = parts.back();
  if (last == "." || last == "..") return {};
  return last;
}

std::string_view file_stem(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

namespace {

// The path without its last component, as the original text up to that component with the
// separators before it removed (but "/" kept when it is all that remains).
std::string parent_text(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return std::string(path.substr(0, path.starts_with('/') ? 1 : 0));
  std::string_view last = parts.back();
  std::size_t begin = static_cast<std::size_t>(last.data() - path.data());
  std::string_view parent = path.substr(0, begin);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

}  // namespace

OutputNaming output_naming(std::string_view input_path, std::string_view prefix_argument) {
  OutputNaming naming;
  naming.directory = parent_text(input_path);
  std::string_view trimmed = trim_unicode_white_space(prefix_argument);
  naming.prefix = std::string(trimmed.empty() ? file_stem(path_file_name(input_path)) : trimmed);
  return naming;
}

std::string tile_file_name(std::string_view prefix, std::int64_t row, std::int64_t col,
                           std::int32_t group, std::int64_t index) {
  std::string number = std::to_string(index);
  if (index >= 0 && number.size() < 2) number.insert(0, 2 - number.size(), '0');
  std::string name(prefix);
  name += "_(" + std::to_string(row) + "," + std::to_string(col) + ")_组" + std::to_string(group) +
          "_" + number + ".mp4";
  return name;
}

std::string join_output_path(std::string_view directory, std::string_view file_name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  path += file_name;
  return path;
}

CropRect tile_crop(const TileGeometry& g, std::int32_t out_width, std::int32_t out_height,
                   std::int64_t r, std::int64_t c) {
  return CropRect{c * g.stride_x, r * g.stride_y, out_width, out_height};
}

SourceRect source_rect(const TileGeometry& g, const CropRect& crop, std::int32_t source_width,
                       std::int32_t source_height) {
  const double sx = static_cast<double>(source_width) / static_cast<double>(g.scaled_width);
  const double sy = static_cast<double>(source_height) / static_cast<double>(g.scaled_height);
  return SourceRect{static_cast<double>(crop.x) * sx, static_cast<double>(crop.y) * sy,
                    static_cast<double>(crop.w) * sx, static_cast<double>(crop.h) * sy};
}

std::string tile_filter(const TileGeometry& g, std::int32_t out_width, std::int32_t out_height,
                        std::int64_t r, std::int64_t c) {
  const CropRect crop = tile_crop(g, out_width, out_height, r, c);
  return "scale=" + std::to_string(g.scaled_width) + ":" + std::to_string(g.scaled_height) +
         ",setsar=1,crop=" + std::to_string(crop.w) + ":" + std::to_string(crop.h) + ":" +
         std::to_string(crop.x) + ":" + std::to_string(crop.y);
}

std::string ffmpeg_path_argument(std::string_view path) {
  const bool protocol_like = path.substr(0, path.find('/')).find(':') != std::string_view::npos;
  if (protocol_like || path == "-") return "file:" + std::string(path);
  return std::string(path);
}

std::string output_argument(std::string_view output_path) {
  std::string argument = ffmpeg_path_argument(output_path);
  if (argument.starts_with('-')) argument.insert(0, "./");
  return argument;
}

Status check_prefix(std::string_view prefix_argument) {
  // What goes into the names is the trimmed prefix: surrounding tabs and line feeds are white
  // space the prefix rule drops.
  const std::string_view used = trim_unicode_white_space(prefix_argument);
  if (used.find('/') != std::string_view::npos || has_control_character(used))
    return fail("前缀不能包含路径分隔符或控制字符：" + std::string(prefix_argument),
                FailureKind::invalid_argument);
  return ok_status();
}

Outcome<FrameRateChoice> parse_frame_rate(std::string_view text) {
  if (text == "source") return FrameRateChoice{true, 0};
  for (const std::int32_t fps : {25, 30, 50, 60})
    if (text == std::to_string(fps)) return FrameRateChoice{false, fps};
  return fail("帧率无效：" + std::string(text) + "（source、25、30、50 或 60）",
              FailureKind::invalid_argument);
}

namespace {

// Digits only, at most nine of them, so the value fits and reads back the same.
std::optional<std::int64_t> small_natural(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

Outcome<TileRate> tile_rate(const FrameRateChoice& choice, std::string_view probed) {
  if (!choice.source) return TileRate{std::to_string(choice.fps), choice.fps};
  const auto slash = probed.find('/');
  const auto num = small_natural(probed.substr(0, slash));
  const auto den = slash == std::string_view::npos ? std::optional<std::int64_t>(1)
                                                   : small_natural(probed.substr(slash + 1));
  if (!num || !den || *num == 0 || *den == 0)
    return fail("无法读取视频的帧率：" + std::string(probed), FailureKind::io);
  const auto whole = *num % *den == 0;
  const std::string rate =
      whole ? std::to_string(*num / *den) : std::to_string(*num) + "/" + std::to_string(*den);
  // A key frame every second, as the fixed 30 fps has one every 30 frames.
  const auto interval = std::max<std::int64_t>(1, (*num + *den / 2) / *den);
  return TileRate{rate, static_cast<std::int32_t>(std::min<std::int64_t>(interval, 1000))};
}

std::vector<std::string> ffmpeg_arguments(std::string_view input_path, std::string_view filter,
                                          std::string_view output_path, const TileRate& rate) {
  return {"-i",       ffmpeg_path_argument(input_path),
          "-vf",      std::string(filter),
          "-c:v",     "libx264",
          "-r",       rate.rate,
          "-g",       std::to_string(rate.keyframe_interval),
          "-b:v",     "5M",
          "-maxrate", "6M",
          "-bufsize", "10M",
          "-pix_fmt", "yuv420p",
          "-preset",  "fast",
          "-y",       output_argument(output_path)};
}

std::string cutting_message(std::string_view file_name, std::int64_t index, std::int64_t count) {
  return "正在切割：" + std::string(file_name) + " (" + std::to_string(index) + "/" +
         std::to_string(count) + ")";
}

std::string finished_message(std::string_view file_name) {
  return "✅ " + std::string(file_name) + " 完成";
}

}  // namespace velmora::slicing
