#include "slicing/slice_job.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/sys_error.hpp"

#include "slicing/child_process.hpp"
#include "slicing/tile_plan.hpp"

namespace velmora::slicing {

Status check_source_video(const std::string& path, bool must_exist) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (!must_exist) return ok_status();
    const int error = errno;
    return fail("无法读取视频：" + system_error_text(error),
                error == ENOENT ? FailureKind::not_found : FailureKind::io);
  }
  if (!S_ISREG(info.st_mode))
    return fail("无法读取视频：not a regular file", FailureKind::invalid_argument);
  return ok_status();
}

Outcome<std::vector<std::string>> run_slice_job(const SliceRequest& request,
                                                const FfmpegProgram& ffmpeg,
                                                const ProgressSink& progress,
                                                const TileSink& written_tile, std::stop_token stop,
                                                int output_fd) {
  VELMORA_RETURN_IF_ERROR(check_prefix(request.prefix));
  VELMORA_RETURN_IF_ERROR(check_source_video(request.input_path));
  const auto geometry = TileGeometry::compute(request.out_width, request.out_height,
                                              request.blend_pct, request.rows, request.cols);
  const auto naming = output_naming(request.input_path, request.prefix);
  // A count is only reported while tiles are being cut, that is when it is positive.
  const auto total = static_cast<std::uint64_t>(geometry.tile_count);

  std::vector<std::string> written;
  for (std::int64_t r = 0; r < request.rows; ++r) {
    for (std::int64_t c = 0; c < request.cols; ++c) {
      if (stop.stop_requested())
        return fail(std::string(slice_cancelled_text), FailureKind::cancelled);
      const std::int64_t index = r * request.cols + c + 1;
      const std::string name = tile_file_name(naming.prefix, r + 1, c + 1, request.group, index);
      const std::string output = join_output_path(naming.directory, name);
      const std::string filter = tile_filter(geometry, request.out_width, request.out_height, r, c);

      progress(ProgressPayload{static_cast<std::uint64_t>(index - 1), total,
                               cutting_message(name, index, geometry.tile_count)});

      auto status =
          run_to_completion(ffmpeg.program, ffmpeg_arguments(request.input_path, filter, output),
                            ffmpeg.search_path, stop, output_fd);
      if (stop.stop_requested()) {
        // The stopped FFmpeg left at most part of a tile; nothing half-made keeps a tile's name.
        std::remove(output.c_str());
        return fail(std::string(slice_cancelled_text), FailureKind::cancelled);
      }
      if (!status) return fail("FFmpeg 调用失败：" + status.error() + "。", FailureKind::io);
      if (!status->success())
        return fail("切割 " + name + " 时发生错误。", input_failure_kind(request.input_path));

      written.push_back(output);
      progress(ProgressPayload{static_cast<std::uint64_t>(index), total, finished_message(name)});
      if (written_tile) written_tile(WrittenTile{r + 1, c + 1, index, output});
    }
  }
  return written;
}

}  // namespace velmora::slicing
