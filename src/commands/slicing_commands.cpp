#include "commands/registry.hpp"
#include "common/progress.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "slicing/slice_job.hpp"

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
                           std::int32_t blend_pct, std::int32_t out_width,
                           std::int32_t out_height) {
  auto ffmpeg = slicing::find_ffmpeg(lookup_places(ctx.host), slicing::SystemFileProbe{});
  if (!ffmpeg) return ffmpeg.failure();

  slicing::SliceRequest request{std::move(input_path),
                                std::move(prefix),
                                group,
                                rows,
                                cols,
                                blend_pct,
                                out_width,
                                out_height};
  auto written = slicing::run_slice_job(request, *ffmpeg, [&ctx](const ProgressPayload& payload) {
    ctx.host.emit("slice-progress", payload.to_json());
  });
  if (!written) return written.failure();

  json::Array paths;
  paths.reserve(written->size());
  for (auto& path : *written) paths.emplace_back(std::move(path));
  return json::Value(std::move(paths));
}

}  // namespace

void register_slicing_commands(CommandTable& table) {
  table.add(define_command<std::string, std::string, std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, std::int32_t, std::int32_t>(
      "slice_video", Run::background,
      {"inputPath", "prefix", "group", "rows", "cols", "blendPct", "outWidth", "outHeight"},
      "Cut a video into rows x cols overlapping tile videos with FFmpeg, one tile after another",
      std::function(slice_video)));
}

}  // namespace velmora
