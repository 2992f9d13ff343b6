// SPDX-License-Identifier: MIT
#pragma once
// One slicing job: every tile of the matrix cut by its own FFmpeg run, with two progress reports
// per tile. One run at a time is the slicer's plain behaviour; runs side by side use the cores a
// single run leaves idle, each with its own unchanged command line.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "common/progress.hpp"
#include "slicing/cut_plan.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "slicing/tile_plan.hpp"

namespace velmora::slicing {

struct SliceRequest {
  std::string input_path;
  std::string prefix;
  std::int32_t group = 0;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::int32_t blend_pct = 0;
  std::int32_t out_width = 0;
  std::int32_t out_height = 0;
  // FFmpeg runs at the same time: 1 one tile after another, 0 as many as plan_cut() allows for
  // this machine, more that many (at most the tile count).
  std::int32_t jobs = 1;
  TileRate rate = {};  // the values after "-r" and "-g"
};

// Receives each progress report ("slice-progress"); whether it is delivered does not matter.
using ProgressSink = std::function<void(const ProgressPayload&)>;

// A tile on disk: its place in the matrix (counted from 1), the slicer's running number and
// the path it was written to.
struct WrittenTile {
  std::int64_t row = 0;
  std::int64_t col = 0;
  std::int64_t index = 0;
  std::string path;
};

// Told about a tile, so that a caller can follow each one without reading the progress messages.
using TileSink = std::function<void(const WrittenTile&)>;

// What a caller hears of a running job. Called from the job's threads one at a time, never two at
// once; each may be empty.
struct SliceWatch {
  ProgressSink progress = {};
  TileSink starting = {};  // its FFmpeg is about to start (after its first progress report)
  TileSink written = {};   // the tile is written (after its second progress report)
};

// With `output_fd` >= 0 FFmpeg's standard output and error go there (a job's log file) instead
// of the console's.
//
// Returned when `stop` is requested: checked before each tile, and a stop during a tile ends its
// FFmpeg and removes what it had written of that tile.
inline constexpr std::string_view slice_cancelled_text = "切割已取消。";

// Refuses a source that exists but is not a regular file (a FIFO, a directory, a device), where
// FFmpeg would wait for ever or fail late: "无法读取视频：not a regular file". A path that cannot
// be examined is left to FFmpeg (whose failure names the tile) unless `must_exist`, when it
// fails with "无法读取视频：{system error}".
Status check_source_video(const std::string& path, bool must_exist = false);

// Cuts every tile with `ffmpeg` and returns the written paths in tile order. Stops at the first
// tile that fails: "FFmpeg 调用失败：{system error}。" when FFmpeg could not be started or waited
// for, "切割 {file name} 时发生错误。" when it ended with anything but exit code 0. Tiles written
// before a failure stay on disk. Before any tile, a prefix that check_prefix() refuses and a
// source that check_source_video() refuses end the job.
//
// With more than one run at a time the tiles are started in index order and reported as they
// end: "current" counts the tiles finished. The first failure ends the runs under way and
// removes their files and its own (no part-written tile keeps a tile's name); the job fails
// with that tile's message. The list is in tile order whatever order the tiles ended in.
Outcome<std::vector<std::string>> run_slice_job(const SliceRequest& request,
                                                const FfmpegProgram& ffmpeg,
                                                const SliceWatch& watch, std::stop_token stop = {},
                                                int output_fd = -1);

}  // namespace velmora::slicing
