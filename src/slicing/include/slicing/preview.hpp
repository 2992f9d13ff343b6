// SPDX-License-Identifier: MIT
#pragma once
// A picture of a source video for the page: its size, its duration and one frame taken a tenth of
// the way in, scaled and encoded as JPEG by FFmpeg. The size and duration come from ffprobe, the
// FFmpeg suite's own reader, found beside the FFmpeg program.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "slicing/tile_plan.hpp"

namespace velmora::slicing {

struct VideoFacts {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t duration_ms = 0;  // 0 when the container does not say
  // The stream's rate as ffprobe writes it ("25/1", "30000/1001"); empty when it does not say.
  std::string frame_rate;
};

struct VideoPreview {
  VideoFacts facts;
  std::string image;  // "data:image/jpeg;base64,..."
};

// The ffprobe of the same installation: beside a full FFmpeg path, else "ffprobe" through PATH.
FfmpegProgram ffprobe_beside(const FfmpegProgram& ffmpeg);

// ffprobe's JSON answer read as the facts; the message says what is missing.
Outcome<VideoFacts> read_probe_answer(std::string_view json_text);

// The ffprobe and FFmpeg argument lists (without the program), pure so they are tested alone.
std::vector<std::string> probe_arguments(std::string_view path);
std::vector<std::string> frame_arguments(std::string_view path, std::int64_t at_ms,
                                         std::int32_t width);

std::string base64(std::string_view bytes);

// Probes `path` with the ffprobe beside `ffmpeg`: "无法读取视频：{}" on failure, the probe's
// messages in the log `log_fd` (the console's standard error when -1); killed after 10 s.
Outcome<VideoFacts> probe_video(const FfmpegProgram& ffmpeg, const std::string& path,
                                int log_fd = -1, std::stop_token stop = {});

// Probes `path` and takes its frame at a tenth of the duration, `width` pixels wide (the height
// keeps the aspect, rounded to even). Failures: "无法读取视频：{}" (the source, the probe) and
// "生成预览失败：{}" (the frame). The children's messages go to a job log ("preview-…", see
// job_log.hpp) whose last lines follow a failure; each child is killed after 10 s.
// A stop request ends the running child and fails.
// The tiles' rate for `choice`: a fixed rate as it is, the source's rate probed from `path`.
Outcome<TileRate> resolve_tile_rate(const FfmpegProgram& ffmpeg, const std::string& path,
                                    const FrameRateChoice& choice, std::stop_token stop = {});

Outcome<VideoPreview> make_preview(const FfmpegProgram& ffmpeg, const std::string& path,
                                   std::int32_t width, std::stop_token stop = {});

}  // namespace velmora::slicing
