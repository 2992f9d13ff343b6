// SPDX-License-Identifier: MIT
// video_preview's cost against the one FFmpeg command it runs for the frame: each round times
// make_preview (ffprobe, then FFmpeg) and the same FFmpeg command alone, alternating which goes
// first; prints every round and the medians.
//
//   velmora-preview-bench CLIP [ROUNDS] [WIDTH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "slicing/child_process.hpp"
#include "slicing/preview.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class F>
double seconds_of(F&& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CLIP [ROUNDS] [WIDTH]\n", argv[0]);
    return 2;
  }
  const std::string clip = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::int32_t width = argc > 3 ? std::atoi(argv[3]) : 480;
  const velmora::slicing::FfmpegProgram ffmpeg{"ffmpeg", true};

  auto facts = velmora::slicing::make_preview(ffmpeg, clip, width);
  if (!facts) {
    std::fprintf(stderr, "preview failed: %s\n", facts.error().c_str());
    return 1;
  }
  const auto frame_only =
      velmora::slicing::frame_arguments(clip, facts->facts.duration_ms / 10, width);
  std::printf("clip %dx%d, %lld ms; frame %zu base64 characters\n", facts->facts.width,
              facts->facts.height, static_cast<long long>(facts->facts.duration_ms),
              facts->image.size());

  std::vector<double> preview, command;
  for (int round = 0; round < rounds; ++round) {
    auto run_preview = [&] {
      preview.push_back(
          seconds_of([&] { (void)velmora::slicing::make_preview(ffmpeg, clip, width); }));
    };
    auto run_command = [&] {
      command.push_back(seconds_of([&] {
        (void)velmora::slicing::run_capturing_output("ffmpeg", frame_only, true, 32U << 20,
                                                     std::chrono::seconds(10));
      }));
    };
    if (round % 2 == 0) {
      run_preview();
      run_command();
    } else {
      run_command();
      run_preview();
    }
    std::printf("round %d: video_preview %.3f s, FFmpeg command alone %.3f s\n", round + 1,
                preview.back(), command.back());
  }
  const double p = median(preview), c = median(command);
  std::printf("median: video_preview %.3f s, FFmpeg command %.3f s, ratio %.2f (goal <= 1.5)\n", p,
              c, p / c);
  return 0;
}
