#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "common/progress.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "slicing/preview.hpp"
#include "slicing/slice_job.hpp"
#include "slicing/tile_plan.hpp"
#include "slicing_args.hpp"

namespace velmora {

namespace {

// The places are looked at again on every call, so installing FFmpeg or changing PATH takes
// effect without a restart. A resource directory or executable that cannot be determined only
// drops those places from the search.
slicing::LookupPlaces lookup_places(const Host& host) {
  auto resources = host.resource_dir();
  return slicing::process_lookup_places(resources ? std::optional(*resources) : std::nullopt);
}

CommandOutcome slice_video(CallContext& ctx, std::string input_path, std::string prefix,
                           std::int32_t group, std::int32_t rows, std::int32_t cols,
                           std::int32_t blend_pct, std::int32_t out_width, std::int32_t out_height,
                           OptionalKey<std::int32_t> jobs,
                           OptionalKey<slicing::FrameRateChoice> frame_rate) {
  VELMORA_RETURN_IF_ERROR(check_cut_jobs(jobs, "slice_video", "jobs"));
  VELMORA_ASSIGN_OR_RETURN(
      auto ffmpeg, slicing::find_ffmpeg(lookup_places(ctx.host), slicing::SystemFileProbe{}));

  slicing::SliceRequest request{.input_path = std::move(input_path),
                                .prefix = std::move(prefix),
                                .group = group,
                                .rows = rows,
                                .cols = cols,
                                .blend_pct = blend_pct,
                                .out_width = out_width,
                                .out_height = out_height};
  request.jobs = jobs.value.value_or(1);
  if (frame_rate.value) {
    VELMORA_ASSIGN_OR_RETURN(request.rate, slicing::resolve_tile_rate(ffmpeg, request.input_path,
                                                                      *frame_rate.value, ctx.stop));
  }
  slicing::SliceWatch watch;
  watch.progress = [&ctx](const ProgressPayload& payload) {
    ctx.host.emit(events::kSliceProgress, payload.to_json());
  };
  VELMORA_ASSIGN_OR_RETURN(auto written, slicing::run_slice_job(request, ffmpeg, watch, ctx.stop));

  json::Array paths;
  paths.reserve(written.size());
  for (auto& path : written) paths.emplace_back(std::move(path));
  return json::Value(std::move(paths));
}

// Enough for any wall the page can draw; a larger one would only be a long list of tiny tiles.
constexpr std::int64_t kMostPlannedTiles = 10000;

// The crop of every tile in source pixels, from the slicer's own geometry.
CommandOutcome tile_plan(CallContext& /*ctx*/, std::int32_t width, std::int32_t height,
                         std::int32_t rows, std::int32_t cols, std::int32_t blend_pct,
                         std::int32_t out_width, std::int32_t out_height) {
  if (width <= 0 || height <= 0)
    return fail("无法计算分块：视频尺寸无效", FailureKind::invalid_argument);
  if (rows <= 0 || cols <= 0 || std::int64_t{rows} * cols > kMostPlannedTiles)
    return fail("无法计算分块：行列数无效", FailureKind::invalid_argument);
  if (out_width <= 0 || out_height <= 0)
    return fail("无法计算分块：分辨率无效", FailureKind::invalid_argument);
  const auto geometry =
      slicing::TileGeometry::compute(out_width, out_height, blend_pct, rows, cols);
  if (geometry.scaled_width <= 0 || geometry.scaled_height <= 0 || geometry.stride_x < 0 ||
      geometry.stride_y < 0)
    return fail("无法计算分块：融合带宽 " + std::to_string(blend_pct) + "% 使分块重叠过大",
                FailureKind::invalid_argument);
  json::Array tiles;
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t c = 0; c < cols; ++c) {
      const auto crop = slicing::source_rect(
          geometry, slicing::tile_crop(geometry, out_width, out_height, r, c), width, height);
      tiles.push_back(json::Record{{"row", r + 1},
                                   {"col", c + 1},
                                   {"x", crop.x},
                                   {"y", crop.y},
                                   {"w", crop.w},
                                   {"h", crop.h}});
    }
  return json::Value(std::move(tiles));
}

// Wide enough for any panel of the page, small enough to stay a light data URL.
constexpr std::int32_t kWidestPreview = 1920;

CommandOutcome video_preview(CallContext& ctx, std::string path, std::int32_t width) {
  if (width < 16 || width > kWidestPreview)
    return fail("预览宽度无效：" + std::to_string(width) + "（16 到 " +
                    std::to_string(kWidestPreview) + "）",
                FailureKind::invalid_argument);
  VELMORA_ASSIGN_OR_RETURN(
      auto ffmpeg, slicing::find_ffmpeg(lookup_places(ctx.host), slicing::SystemFileProbe{}));
  VELMORA_ASSIGN_OR_RETURN(auto preview, slicing::make_preview(ffmpeg, path, width, ctx.stop));
  return json::Value(json::Record{{"width", preview.facts.width},
                                  {"height", preview.facts.height},
                                  {"durationMs", preview.facts.duration_ms},
                                  {"frameRate", preview.facts.frame_rate},
                                  {"image", std::move(preview.image)}});
}

}  // namespace

void register_slicing_commands(CommandTable& table) {
  table.add(define_command<std::string, std::string, std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, std::int32_t, std::int32_t, OptionalKey<std::int32_t>,
                           OptionalKey<slicing::FrameRateChoice>>(
      "slice_video", Run::background,
      {"inputPath", "prefix", "group", "rows", "cols", "blendPct", "outWidth", "outHeight", "jobs",
       "frameRate"},
      "Cut a video into rows x cols overlapping tile videos with FFmpeg; jobs 1 (default) one "
      "tile after another, 0 as many at once as the cores and memory allow, N that many; "
      "frameRate \"source\", 25, 30 (default), 50 or 60; an optional jobId lets cancel_job stop "
      "it",
      std::function(slice_video), events::kSliceProgress));
  table.add(define_command<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, std::int32_t>(
      "tile_plan", Run::inline_call,
      {"width", "height", "rows", "cols", "blendPct", "outWidth", "outHeight"},
      "The crop rectangle of every tile in the source's pixels, as slice_video cuts them",
      std::function(tile_plan)));
  table.add(define_command<std::string, std::int32_t>(
      "video_preview", Run::background, {"path", "width"},
      "A video's width, height, duration, frame rate (as ffprobe writes it) and one frame (a tenth "
      "of the way in) as a JPEG data URL; "
      "an optional jobId lets cancel_job stop it",
      std::function(video_preview)));
}

}  // namespace velmora
