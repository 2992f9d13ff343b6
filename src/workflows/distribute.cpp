#include "workflows/distribute.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "link/tcp_link.hpp"
#include "slicing/job_log.hpp"
#include "slicing/preview.hpp"
#include "slicing/tile_plan.hpp"
#include "transfer/upload.hpp"

namespace velmora::workflows {

bool DistributeSummary::succeeded() const {
  if (refusal || slice_error || cancelled) return false;
  return std::all_of(tiles.begin(), tiles.end(),
                     [](const TileReport& tile) { return tile.state == TileState::done; });
}

FailureKind DistributeSummary::failure_kind() const {
  if (cancelled) return FailureKind::cancelled;
  if (refusal) return refusal_kind;
  const auto stored = [](const TileReport& tile) { return tile.state == TileState::done; };
  if (std::any_of(tiles.begin(), tiles.end(), stored)) return FailureKind::partial;
  if (slice_error) return slice_error_kind;
  std::optional<FailureKind> shared;
  for (const auto& tile : tiles) {
    if (shared && *shared != tile.error_kind) return FailureKind::partial;
    shared = tile.error_kind;
  }
  return shared.value_or(FailureKind::internal);
}

// ---------------------------------------------------------------- the role modules

namespace {

class UploadProgress final : public transfer::UploadEvents {
 public:
  explicit UploadProgress(const slicing::ProgressSink& sink) : sink_(sink) {}
  void progress(const ProgressPayload& payload) override {
    if (sink_) sink_(payload);
  }

 private:
  const slicing::ProgressSink& sink_;
};

}  // namespace

Outcome<std::vector<ScannedDevice>> RoleServices::scan() {
  return scan_wall();
}

Outcome<slicing::TileRate> RoleServices::tile_rate(const std::string& video,
                                                   const slicing::FrameRateChoice& choice,
                                                   std::stop_token stop) {
  if (!choice.source) return slicing::tile_rate(choice);
  VELMORA_ASSIGN_OR_RETURN(auto ffmpeg,
                           slicing::find_ffmpeg(ffmpeg_places_, slicing::SystemFileProbe{}));
  return slicing::resolve_tile_rate(ffmpeg, video, choice, std::move(stop));
}

Outcome<std::vector<std::string>> RoleServices::slice(const slicing::SliceRequest& request,
                                                      const slicing::SliceWatch& watch,
                                                      std::stop_token stop) {
  VELMORA_ASSIGN_OR_RETURN(auto ffmpeg,
                           slicing::find_ffmpeg(ffmpeg_places_, slicing::SystemFileProbe{}));
  // FFmpeg's banner and statistics go to the job's log, not between the console's lines; without
  // a log file (no state folder) they go where they always went.
  auto log = slicing::open_job_log("distribute");
  auto cut = slicing::run_slice_job(request, ffmpeg, watch, stop, log ? log->fd() : -1);
  if (cut || !log || stop.stop_requested()) return cut;
  return fail(log->with_tail(cut.error()), cut.kind());
}

Outcome<std::string> RoleServices::upload(const std::string& ip, const std::string& path,
                                          const slicing::ProgressSink& progress,
                                          std::stop_token stop) {
  UploadProgress events(progress);
  return transfer::upload_file({ip, path, transfer::kUploadPort}, events, std::move(stop));
}

Outcome<std::string> RoleServices::list_files(const std::string& ip) {
  return link::send_query(ip, R"({"cmd":"LIST_FILES"})");
}

// ---------------------------------------------------------------- the job

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Tiles ready for upload, handed from the slicing thread to the workers.
class TileQueue {
 public:
  void push(std::size_t slot) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      slots_.push_back(slot);
    }
    ready_.notify_one();
  }
  // Waits for a tile; nothing once the queue is closed and empty.
  std::optional<std::size_t> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !slots_.empty(); });
    if (slots_.empty()) return std::nullopt;
    const std::size_t slot = slots_.front();
    slots_.pop_front();
    return slot;
  }
  // No more tiles will come; with `drop`, the ones not yet taken are returned and forgotten.
  std::deque<std::size_t> close(bool drop) {
    std::deque<std::size_t> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (drop) dropped.swap(slots_);
    }
    ready_.notify_all();
    return dropped;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::size_t> slots_;
  bool closed_ = false;
};

// The state of one run: the tile reports, shared by the slicing thread and the workers.
class Distribution {
 public:
  Distribution(WallServices& services, DistributeObserver& observer, std::stop_token stop)
      : services_(services), observer_(observer), stop_(std::move(stop)) {}

  void cut_and_deliver(const DistributeRequest& request, DistributeSummary& summary) {
    for (const auto& tile : summary.plan.tiles) reports_.push_back(TileReport{tile});
    const auto start = std::chrono::steady_clock::now();
    const std::size_t workers = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(1, summary.cut.parallel)), summary.plan.tiles.size());
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });

    const auto slice_start = std::chrono::steady_clock::now();
    auto cut = slice(request, summary);
    summary.slice_seconds = seconds_since(slice_start);
    if (!cut) {
      summary.slice_error = cut.error();
      summary.slice_error_kind = cut.kind();
      const char* why = stop_.stop_requested() ? "not sent: the distribution was stopped"
                                               : "not sent: the slicing failed";
      for (std::size_t slot : queue_.close(true)) skip(slot, why);
    } else {
      queue_.close(false);
    }
    threads.clear();  // joins the workers
    summary.total_seconds = seconds_since(start);

    // Every tile ends in a final state that the observer hears of, the ones never cut too.
    std::vector<TileReport> never_cut;
    {
      std::lock_guard lock(mutex_);
      for (auto& report : reports_)
        if (report.state == TileState::planned || report.state == TileState::cutting) {
          report.state = TileState::not_sent;
          report.error = "not cut";
          never_cut.push_back(report);
        }
      summary.tiles = reports_;
    }
    for (const auto& report : never_cut) observer_.tile_changed(report);
  }

 private:
  // Cuts the video; each tile is queued as soon as the slicer reports it written.
  Status slice(const DistributeRequest& request, const DistributeSummary& summary) {
    slicing::SliceRequest cut{.input_path = request.video,
                              .prefix = request.prefix,
                              .group = summary.plan.group,
                              .rows = summary.plan.size.rows,
                              .cols = summary.plan.size.cols,
                              .blend_pct = summary.blend,
                              .out_width = request.width,
                              .out_height = request.height};
    cut.jobs = summary.cut.plan.jobs;
    cut.rate = summary.cut.rate;
    slicing::SliceWatch watch;
    watch.progress = [this](const ProgressPayload& payload) { observer_.slice_progress(payload); };
    watch.starting = [this](const slicing::WrittenTile& tile) { tile_starting(tile); };
    watch.written = [this](const slicing::WrittenTile& tile) { tile_cut(tile); };
    VELMORA_RETURN_IF_ERROR(services_.slice(cut, watch, stop_));
    return ok_status();
  }

  void tile_starting(const slicing::WrittenTile& starting) {
    std::optional<TileReport> copy;
    {
      std::lock_guard lock(mutex_);
      for (auto& report : reports_)
        if (report.tile.index == starting.index && report.state == TileState::planned) {
          report.state = TileState::cutting;
          copy = report;
        }
    }
    if (copy) observer_.tile_cutting(*copy);
  }

  void tile_cut(const slicing::WrittenTile& written) {
    std::optional<TileReport> copy;
    std::size_t slot = 0;
    {
      std::lock_guard lock(mutex_);
      for (; slot < reports_.size(); ++slot) {
        TileReport& report = reports_[slot];
        const bool uncut = report.state == TileState::planned || report.state == TileState::cutting;
        if (report.tile.index != written.index || !uncut) continue;
        report.path = written.path;
        report.name = base_name(written.path);
        std::error_code error;
        const auto size = std::filesystem::file_size(written.path, error);
        report.bytes = error ? 0 : size;
        report.state = TileState::cut;
        copy = report;
        break;
      }
    }
    if (!copy) return;
    observer_.tile_changed(*copy);
    queue_.push(slot);
  }

  void skip(std::size_t slot, const std::string& why) {
    observer_.tile_changed(update(slot, [&](TileReport& r) {
      r.state = TileState::not_sent;
      r.error = why;
    }));
  }

  TileReport update(std::size_t slot, const std::function<void(TileReport&)>& change) {
    std::lock_guard lock(mutex_);
    change(reports_[slot]);
    return reports_[slot];
  }

  void work() {
    while (auto slot = queue_.pop()) {
      if (stop_.stop_requested())
        skip(*slot, "not sent: the distribution was stopped");
      else
        deliver(*slot);
    }
  }

  // Uploads one tile and checks that the device lists it with its size; one retry.
  void deliver(std::size_t slot) {
    const TileReport start_state = update(slot, [](TileReport&) {});
    const auto start = std::chrono::steady_clock::now();
    constexpr int kAttempts = 2;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      observer_.tile_changed(update(slot, [&](TileReport& r) {
        r.state = TileState::uploading;
        r.attempts = attempt;
        r.sent = 0;
      }));
      const Status delivered = attempt_delivery(slot, start_state);
      if (!delivered && stop_.stop_requested()) {
        // Abandoned, not failed: no retry, and the device was left with nothing.
        observer_.tile_changed(update(slot, [&](TileReport& r) {
          r.state = TileState::cancelled;
          r.error = "not sent: the distribution was stopped";
          r.seconds = seconds_since(start);
        }));
        return;
      }
      if (delivered) {
        observer_.tile_changed(update(slot, [&](TileReport& r) {
          r.state = TileState::done;
          r.seconds = seconds_since(start);
        }));
        return;
      }
      const bool last = attempt == kAttempts;
      const TileReport now = update(slot, [&](TileReport& r) {
        r.error = delivered.error();
        r.error_kind = delivered.kind();
        if (last) {
          r.state = TileState::failed;
          r.seconds = seconds_since(start);
        }
      });
      if (last)
        observer_.tile_changed(now);
      else
        observer_.retrying(now);
    }
  }

  // Sends one tile and checks that the device lists it whole; the failure says which step.
  Status attempt_delivery(std::size_t slot, const TileReport& tile) {
    std::error_code size_error;
    const auto bytes = std::filesystem::file_size(tile.path, size_error);
    if (size_error)
      return fail("cannot read " + tile.path + ": " + size_error.message(), FailureKind::io);
    update(slot, [&](TileReport& r) { r.bytes = bytes; });

    const std::string& ip = tile.tile.device.ip;
    auto sent = services_.upload(
        ip, tile.path,
        [&](const ProgressPayload& payload) {
          observer_.upload_progress(update(slot, [&](TileReport& r) { r.sent = payload.current; }));
        },
        stop_);
    if (!sent) return fail("upload: " + sent.error(), sent.kind());

    observer_.tile_changed(update(slot, [](TileReport& r) { r.state = TileState::verifying; }));
    auto listing = services_.list_files(ip);
    if (!listing) return fail("file list: " + listing.error(), listing.kind());
    auto checked = check_listing(*listing, tile.name, bytes);
    if (!checked) return fail("check: " + checked.error(), checked.kind());
    return ok_status();
  }

  WallServices& services_;
  DistributeObserver& observer_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::vector<TileReport> reports_;
  TileQueue queue_;
};

}  // namespace

DistributeSummary DistributeJob::run(const DistributeRequest& request, std::stop_token stop) {
  DistributeSummary summary;
  // A prefix or a source the slicer would refuse is refused before the wall is scanned.
  if (auto prefix = slicing::check_prefix(request.prefix); !prefix) {
    summary.refusal = prefix.error();
    return summary;
  }
  if (auto source = slicing::check_source_video(request.video); !source) {
    summary.refusal = source.error();
    return summary;
  }
  const auto scan_start = std::chrono::steady_clock::now();
  auto devices = services_.scan();
  summary.scan_seconds = seconds_since(scan_start);
  if (!devices) {
    summary.refusal = devices.error();
    summary.refusal_kind = devices.kind();
    return summary;
  }
  if (stop.stop_requested()) {
    summary.cancelled = true;
    return summary;
  }
  auto plan = plan_wall(*devices, request.group);
  if (!plan) {
    summary.refusal = plan.error();
    summary.refusal_kind = plan.kind();
    summary.operator_refusal = operator_refusal(
        request.group, wall_problems(devices_of_group(*devices, request.group), request.group));
    return summary;
  }
  summary.plan = *plan;
  auto blend = request.blend ? Outcome<std::int32_t>(*request.blend) : common_blend(*plan);
  if (!blend) {
    summary.refusal = blend.error();
    summary.refusal_kind = blend.kind();
    if (auto problem = blend_problem(*plan))
      summary.operator_refusal = operator_refusal(request.group, {*problem});
    return summary;
  }
  summary.blend = *blend;
  auto rate = services_.tile_rate(request.video, request.frame_rate, stop);
  if (!rate) {
    summary.refusal = rate.error();
    summary.refusal_kind = rate.kind();
    return summary;
  }
  summary.cut.rate = *rate;
  const auto geometry = slicing::TileGeometry::compute(
      request.width, request.height, summary.blend, summary.plan.size.rows, summary.plan.size.cols);
  summary.cut.plan = slicing::plan_cut(request.cut_jobs, geometry, request.width, request.height,
                                       slicing::machine_facts());
  summary.cut.parallel =
      request.parallel.value_or(std::max(kDefaultParallel, summary.cut.plan.jobs));
  observer_.cut_planned(summary.cut);
  observer_.planned(summary.plan, summary.blend);

  Distribution(services_, observer_, stop).cut_and_deliver(request, summary);
  summary.cancelled = stop.stop_requested();
  return summary;
}

}  // namespace velmora::workflows
