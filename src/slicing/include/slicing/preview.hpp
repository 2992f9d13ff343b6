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

namespace velmora::slicing {

struct VideoFacts {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t duration_ms = 0;  // 0 when the container does not say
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

// Probes `path` and takes its frame at a tenth of the duration, `width` pixels wide (the height
// keeps the aspect, rounded to even). Failures: "无法读取视频：{}" (the source, the probe) and
// "生成预览失败：{}" (the frame). The children's messages go to a job log ("preview-…", see
// job_log.hpp) whose last lines follow a failure; each child is killed after 10 s.
// A stop request ends the running child and fails.
Outcome<VideoPreview> make_preview(const FfmpegProgram& ffmpeg, const std::string& path,
                                   std::int32_t width, std::stop_token stop = {});

}  // namespace velmora::slicing
