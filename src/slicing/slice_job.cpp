#include "slicing/slice_job.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

namespace {

// One tile's run, formed before any starts.
struct TileRun {
  WrittenTile tile;
  std::string name;
  std::vector<std::string> arguments;
};

std::vector<TileRun> plan_runs(const SliceRequest& request, const TileGeometry& geometry) {
  const auto naming = output_naming(request.input_path, request.prefix);
  std::vector<TileRun> runs;
  for (std::int64_t r = 0; r < request.rows; ++r) {
    for (std::int64_t c = 0; c < request.cols; ++c) {
      const std::int64_t index = r * request.cols + c + 1;
      std::string name = tile_file_name(naming.prefix, r + 1, c + 1, request.group, index);
      std::string output = join_output_path(naming.directory, name);
      const std::string filter = tile_filter(geometry, request.out_width, request.out_height, r, c);
      auto arguments = ffmpeg_arguments(request.input_path, filter, output, request.rate);
      runs.push_back(TileRun{WrittenTile{r + 1, c + 1, index, std::move(output)}, std::move(name),
                             std::move(arguments)});
    }
  }
  return runs;
}

Failure cancelled() {
  return fail(std::string(slice_cancelled_text), FailureKind::cancelled);
}

// What one run's end means for the job: nothing (written), or its failure.
std::optional<Failure> run_failure(const Outcome<ExitStatus>& status, const TileRun& run,
                                   const SliceRequest& request) {
  if (!status) return fail("FFmpeg 调用失败：" + status.error() + "。", FailureKind::io);
  if (!status->success())
    return fail("切割 " + run.name + " 时发生错误。", input_failure_kind(request.input_path));
  return std::nullopt;
}

// The plain job: one tile after the other, stopping at the first failure.
Outcome<std::vector<std::string>> cut_one_by_one(const std::vector<TileRun>& runs,
                                                 const SliceRequest& request,
                                                 const FfmpegProgram& ffmpeg,
                                                 const SliceWatch& watch, std::stop_token stop,
                                                 int output_fd) {
  const auto total = static_cast<std::uint64_t>(runs.size());
  std::vector<std::string> written;
  for (const auto& run : runs) {
    if (stop.stop_requested()) return cancelled();
    const std::int64_t index = run.tile.index;
    if (watch.progress)
      watch.progress(
          ProgressPayload{static_cast<std::uint64_t>(index - 1), total,
                          cutting_message(run.name, index, static_cast<std::int64_t>(total))});
    if (watch.starting) watch.starting(run.tile);

    auto status =
        run_to_completion(ffmpeg.program, run.arguments, ffmpeg.search_path, stop, output_fd);
    if (stop.stop_requested()) {
      // The stopped FFmpeg left at most part of a tile; nothing half-made keeps a tile's name.
      std::remove(run.tile.path.c_str());
      return cancelled();
    }
    if (auto failure = run_failure(status, run, request)) return *failure;

    written.push_back(run.tile.path);
    if (watch.progress)
      watch.progress(
          ProgressPayload{static_cast<std::uint64_t>(index), total, finished_message(run.name)});
    if (watch.written) watch.written(run.tile);
  }
  return written;
}

// Several runs at once. Workers take the tiles in index order; the first failure or the caller's
// stop ends every run under way through one shared stop.
class SideBySide {
 public:
  SideBySide(const std::vector<TileRun>& runs, const SliceRequest& request,
             const FfmpegProgram& ffmpeg, const SliceWatch& watch, int output_fd)
      : runs_(runs),
        request_(request),
        ffmpeg_(ffmpeg),
        watch_(watch),
        output_fd_(output_fd),
        finished_(runs.size(), false) {}

  Outcome<std::vector<std::string>> run(std::int32_t jobs, std::stop_token stop) {
    std::stop_callback relay(stop, [this] { abort_.request_stop(); });
    {
      std::vector<std::jthread> workers;
      for (std::int32_t i = 0; i < jobs; ++i) {
        try {
          workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          // The threads already started do the work; with none, the job cannot run.
          if (workers.empty())
            return fail("FFmpeg 调用失败：cannot start a thread。", FailureKind::io);
          break;
        }
      }
    }  // joins the workers
    if (stop.stop_requested()) return cancelled();
    if (failure_) return *failure_;
    std::vector<std::string> written;
    for (const auto& run : runs_) written.push_back(run.tile.path);
    return written;
  }

 private:
  void work() {
    const auto total = static_cast<std::uint64_t>(runs_.size());
    while (true) {
      std::size_t slot = 0;
      {
        std::lock_guard lock(mutex_);
        if (abort_.stop_requested() || next_ == runs_.size()) return;
        slot = next_++;
        const TileRun& run = runs_[slot];
        if (watch_.progress)
          watch_.progress(ProgressPayload{
              done_, total,
              cutting_message(run.name, run.tile.index, static_cast<std::int64_t>(total))});
        if (watch_.starting) watch_.starting(run.tile);
      }
      const TileRun& run = runs_[slot];
      auto status = run_to_completion(ffmpeg_.program, run.arguments, ffmpeg_.search_path,
                                      abort_.get_token(), output_fd_);
      std::lock_guard lock(mutex_);
      const bool ok = status && status->success();
      if (!ok) {
        // A run ended by the shared stop failed for another tile's sake (or the caller's): only
        // the first real failure names the job's.
        if (!abort_.stop_requested()) failure_ = run_failure(status, run, request_);
        abort_.request_stop();
        std::remove(run.tile.path.c_str());
        remove_unfinished();
        return;
      }
      finished_[slot] = true;
      ++done_;
      if (watch_.progress)
        watch_.progress(ProgressPayload{done_, total, finished_message(run.name)});
      if (watch_.written) watch_.written(run.tile);
    }
  }

  // Every tile started and not finished: their runs are ending now, and what they wrote goes.
  // Each worker removes its own file again after its run has ended, so a file created late goes
  // too.
  void remove_unfinished() {
    for (std::size_t i = 0; i < next_; ++i)
      if (!finished_[i]) std::remove(runs_[i].tile.path.c_str());
  }

  const std::vector<TileRun>& runs_;
  const SliceRequest& request_;
  const FfmpegProgram& ffmpeg_;
  const SliceWatch& watch_;
  const int output_fd_;
  std::stop_source abort_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  std::uint64_t done_ = 0;
  std::vector<bool> finished_;
  std::optional<Failure> failure_;
};

}  // namespace

Outcome<std::vector<std::string>> run_slice_job(const SliceRequest& request,
                                                const FfmpegProgram& ffmpeg,
                                                const SliceWatch& watch, std::stop_token stop,
                                                int output_fd) {
  VELMORA_RETURN_IF_ERROR(check_prefix(request.prefix));
  VELMORA_RETURN_IF_ERROR(check_source_video(request.input_path));
  const auto geometry = TileGeometry::compute(request.out_width, request.out_height,
                                              request.blend_pct, request.rows, request.cols);
  const auto runs = plan_runs(request, geometry);
  const auto plan = plan_cut(request.jobs, geometry, request.out_width, request.out_height,
                             request.jobs == 0 ? machine_facts() : MachineFacts{});
  if (plan.jobs <= 1 || runs.size() <= 1)
    return cut_one_by_one(runs, request, ffmpeg, watch, std::move(stop), output_fd);
  return SideBySide(runs, request, ffmpeg, watch, output_fd).run(plan.jobs, std::move(stop));
}

}  // namespace velmora::slicing
