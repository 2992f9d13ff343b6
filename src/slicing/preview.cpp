#include "slicing/preview.hpp"

#include <cmath>
#include <cstdlib>
#include <variant>

#include "common/json.hpp"
#include "slicing/child_process.hpp"
#include "slicing/job_log.hpp"
#include "slicing/slice_job.hpp"
#include "slicing/tile_plan.hpp"

namespace velmora::slicing {

namespace {

// A frame of a 4K source at JPEG quality 5 stays far below this; ffprobe's answer is tiny.
constexpr std::size_t kOutputLimit = 32U << 20;
// Reading a header and decoding one frame take well under a second; a source that never answers
// (a network mount that hangs, a device) must not hold a background slot for ever.
constexpr std::chrono::milliseconds kTimeLimit{10000};

std::string exit_text(const ExitStatus& status) {
  return status.exited ? "exit code " + std::to_string(status.code)
                       : "signal " + std::to_string(status.code);
}

}  // namespace

FfmpegProgram ffprobe_beside(const FfmpegProgram& ffmpeg) {
  const auto slash = ffmpeg.program.find_last_of('/');
  if (slash == std::string::npos) return FfmpegProgram{"ffprobe", true};
  return FfmpegProgram{ffmpeg.program.substr(0, slash + 1) + "ffprobe", false};
}

Outcome<VideoFacts> read_probe_answer(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed)
    return fail("ffprobe 的回答不是 JSON：" + json::describe_at(parsed.failure(), json_text));
  const json::Node& root = *parsed;
  const json::Node* streams = root.find("streams");
  if (streams == nullptr || streams->kind != json::Node::Kind::array || streams->items.empty())
    return fail("没有视频流");
  const json::Node& stream = streams->items.front();
  VideoFacts facts;
  const json::Node* width = stream.find("width");
  const json::Node* height = stream.find("height");
  if (width == nullptr || height == nullptr || width->kind != json::Node::Kind::integer ||
      height->kind != json::Node::Kind::integer || width->integer <= 0 || height->integer <= 0 ||
      width->integer > 65535 || height->integer > 65535)
    return fail("视频流没有有效的尺寸");
  facts.width = static_cast<std::int32_t>(width->integer);
  facts.height = static_cast<std::int32_t>(height->integer);
  // The average rate is what a player shows; the base rate stands in where it is not known.
  for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
    const json::Node* rate = stream.find(key);
    if (rate == nullptr || rate->kind != json::Node::Kind::string) continue;
    if (rate->string.empty() || rate->string.starts_with("0/")) continue;
    facts.frame_rate = rate->string;
    break;
  }
  // The duration is a decimal text in seconds; a stream without one is shown from its start.
  const json::Node* format = root.find("format");
  const json::Node* duration = format != nullptr ? format->find("duration") : nullptr;
  if (duration != nullptr && duration->kind == json::Node::Kind::string) {
    char* end = nullptr;
    const double seconds = std::strtod(duration->string.c_str(), &end);
    if (end != duration->string.c_str() && std::isfinite(seconds) && seconds > 0)
      facts.duration_ms = std::llround(seconds * 1000.0);
  }
  return facts;
}

std::vector<std::string> probe_arguments(std::string_view path) {
  return {"-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=width,height,avg_frame_rate,r_frame_rate:format=duration",
          "-of",
          "json",
          "-i",
          ffmpeg_path_argument(path)};
}

std::vector<std::string> frame_arguments(std::string_view path, std::int64_t at_ms,
                                         std::int32_t width) {
  const std::string at =
      std::to_string(at_ms / 1000) + "." + std::to_string(1000 + at_ms % 1000).substr(1);
  return {"-nostdin",
          "-v",
          "error",
          "-ss",
          at,
          "-i",
          ffmpeg_path_argument(path),
          "-frames:v",
          "1",
          "-vf",
          "scale=" + std::to_string(width) + ":-2",
          "-f",
          "image2pipe",
          "-c:v",
          "mjpeg",
          "-q:v",
          "5",
          "pipe:1"};
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const auto n =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
        (two ? static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 : 0U);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += two ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Outcome<VideoFacts> probe_video(const FfmpegProgram& ffmpeg, const std::string& path, int log_fd,
                                std::stop_token stop) {
  const FfmpegProgram ffprobe = ffprobe_beside(ffmpeg);
  auto probed = run_capturing_output(ffprobe.program, probe_arguments(path), ffprobe.search_path,
                                     kOutputLimit, kTimeLimit, log_fd, stop);
  if (!probed) return fail("无法读取视频：" + probed.error(), probed.kind());
  if (!probed->status.success())
    return fail("无法读取视频：ffprobe " + exit_text(probed->status), FailureKind::io);
  auto facts = read_probe_answer(probed->output);
  if (!facts) return fail("无法读取视频：" + facts.error(), FailureKind::io);
  return facts;
}

Outcome<TileRate> resolve_tile_rate(const FfmpegProgram& ffmpeg, const std::string& path,
                                    const FrameRateChoice& choice, std::stop_token stop) {
  if (!choice.source) return tile_rate(choice);
  VELMORA_RETURN_IF_ERROR(check_source_video(path, true));
  auto log = open_job_log("probe");
  auto facts = probe_video(ffmpeg, path, log ? log->fd() : -1, stop);
  if (!facts) return fail(log ? log->with_tail(facts.error()) : facts.error(), facts.kind());
  return tile_rate(choice, facts->frame_rate);
}

Outcome<VideoPreview> make_preview(const FfmpegProgram& ffmpeg, const std::string& path,
                                   std::int32_t width, std::stop_token stop) {
  VELMORA_RETURN_IF_ERROR(check_source_video(path, true));
  // Without a log file (no state folder) the children's messages go where they always went.
  auto log = open_job_log("preview");
  const int log_fd = log ? log->fd() : -1;
  auto failed = [&log](std::string text, FailureKind kind) {
    return fail(log ? log->with_tail(std::move(text)) : std::move(text), kind);
  };

  auto facts = probe_video(ffmpeg, path, log_fd, stop);
  if (!facts) return failed(facts.error(), facts.kind());

  auto frame =
      run_capturing_output(ffmpeg.program, frame_arguments(path, facts->duration_ms / 10, width),
                           ffmpeg.search_path, kOutputLimit, kTimeLimit, log_fd, stop);
  if (!frame) return failed("生成预览失败：" + frame.error(), frame.kind());
  if (!frame->status.success())
    return failed("生成预览失败：FFmpeg " + exit_text(frame->status), FailureKind::io);
  if (frame->output.empty()) return failed("生成预览失败：FFmpeg 没有输出画面", FailureKind::io);
  return VideoPreview{*facts, "data:image/jpeg;base64," + base64(frame->output)};
}

}  // namespace velmora::slicing
