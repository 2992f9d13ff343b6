#pragma once
// One distribution: scan, plan the wall, cut the video, and upload each tile to its device,
// several devices at once, each upload starting as soon as its tile is cut.
//
// Every step goes through backend commands by name (a `CommandRunner`), exactly as the window
// would run them, so this file knows the commands' arguments and answers but none of their
// internals. The runner must be callable from several threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/command_table.hpp"
#include "common/json.hpp"
#include "workflows/wall.hpp"

namespace velmora::workflows {

using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;
using CommandRunner =
    std::function<CommandOutcome(std::string_view command, const json::Value& args, EventSink)>;

struct DistributeRequest {
  std::string video;
  std::int32_t group = 1;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  std::optional<std::int32_t> blend;  // the devices' common width when absent
  std::string prefix;
  int parallel = 4;
};

enum class TileState { waiting, ready, uploading, verifying, done, failed, skipped };

inline const char* state_name(TileState state) {
  switch (state) {
    case TileState::waiting:
      return "waiting";
    case TileState::ready:
      return "cut";
    case TileState::uploading:
      return "uploading";
    case TileState::verifying:
      return "checking";
    case TileState::done:
      return "ok";
    case TileState::failed:
      return "failed";
    case TileState::skipped:
      return "not sent";
  }
  return "";
}

struct TileReport {
  TileReport() = default;
  explicit TileReport(TileAssignment assigned) : tile(std::move(assigned)) {}

  TileAssignment tile;
  TileState state = TileState::waiting;
  std::string path;  // the cut tile, once known
  std::string name;  // its file name, as the device stores it
  std::uint64_t bytes = 0;
  std::uint64_t sent = 0;
  int attempts = 0;
  double seconds = 0;  // from the first attempt to the last answer
  std::string error;   // the last failure (also kept when a retry then succeeded)
};

// Told about every step; called from the slicing thread and the upload workers, so an
// implementation guards its own state.
class DistributeObserver {
 public:
  virtual ~DistributeObserver() = default;
  virtual void planned(const WallPlan& /*plan*/, std::int32_t /*blend*/) {}
  virtual void slice_progress(const json::Value& /*payload*/) {}
  virtual void tile_changed(const TileReport& /*report*/) {}
  virtual void upload_progress(const TileReport& /*report*/) {}
  virtual void retrying(const TileReport& /*report*/) {}
};

struct DistributeSummary {
  std::optional<std::string> refusal;  // set when nothing was cut or sent
  WallPlan plan;
  std::int32_t blend = 0;
  std::optional<std::string> slice_error;
  std::vector<TileReport> tiles;
  double scan_seconds = 0;
  double slice_seconds = 0;
  double total_seconds = 0;  // from the start of slicing to the last upload's end

  bool succeeded() const {
    if (refusal || slice_error) return false;
    for (const auto& tile : tiles)
      if (tile.state != TileState::done) return false;
    return true;
  }
};

// A count ("current", "total") of a progress payload; 0 when absent.
inline std::uint64_t progress_count(const json::Value& payload, const char* name) {
  const auto* object = payload.get_if<json::Object>();
  if (object == nullptr) return 0;
  const auto found = object->find(name);
  if (found == object->end()) return 0;
  if (const auto* u = found->second.get_if<std::uint64_t>()) return *u;
  if (const auto* i = found->second.get_if<std::int64_t>())
    return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  return 0;
}

namespace detail {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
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

}  // namespace detail

class DistributeJob {
 public:
  DistributeJob(CommandRunner runner, DistributeObserver& observer)
      : runner_(std::move(runner)), observer_(observer) {}

  DistributeSummary run(const DistributeRequest& request) {
    DistributeSummary summary;
    const auto scan_start = std::chrono::steady_clock::now();
    auto scanned = runner_("scan_devices", json::Object{}, {});
    summary.scan_seconds = detail::seconds_since(scan_start);
    if (!scanned) {
      summary.refusal = "the scan failed: " + scanned.error();
      return summary;
    }
    auto devices = devices_from_scan(scanned.value());
    if (!devices) {
      summary.refusal = devices.error();
      return summary;
    }
    auto plan = plan_wall(*devices, request.group);
    if (!plan) {
      summary.refusal = plan.error();
      return summary;
    }
    summary.plan = *plan;
    auto blend = request.blend ? Outcome<std::int32_t>(*request.blend) : common_blend(*plan);
    if (!blend) {
      summary.refusal = blend.error();
      return summary;
    }
    summary.blend = *blend;
    observer_.planned(summary.plan, summary.blend);

    {
      std::lock_guard lock(mutex_);
      reports_.clear();
      for (const auto& tile : summary.plan.tiles) reports_.push_back(TileReport{tile});
    }
    const auto start = std::chrono::steady_clock::now();
    const std::size_t workers = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(1, request.parallel)), summary.plan.tiles.size());
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });

    const auto slice_start = std::chrono::steady_clock::now();
    auto cut = slice(request, summary);
    summary.slice_seconds = detail::seconds_since(slice_start);
    if (!cut) {
      summary.slice_error = cut.error();
      for (std::size_t slot : queue_.close(true)) skip(slot, "not sent: the slicing failed");
    } else {
      queue_.close(false);
    }
    for (auto& thread : threads) thread.join();
    summary.total_seconds = detail::seconds_since(start);

    std::lock_guard lock(mutex_);
    for (std::size_t slot = 0; slot < reports_.size(); ++slot)
      if (reports_[slot].state == TileState::waiting) {
        reports_[slot].state = TileState::skipped;
        reports_[slot].error = "not cut";
      }
    summary.tiles = reports_;
    return summary;
  }

 private:
  // Cuts the video; each tile is queued as soon as the slicer reports it finished.
  Status slice(const DistributeRequest& request, const DistributeSummary& summary) {
    const auto& plan = summary.plan;
    const std::filesystem::path folder = std::filesystem::path(request.video).parent_path();
    const json::Value args = json::Object{
        {"blendPct", summary.blend},  {"cols", plan.size.cols},      {"group", plan.group},
        {"inputPath", request.video}, {"outHeight", request.height}, {"outWidth", request.width},
        {"prefix", request.prefix},   {"rows", plan.size.rows}};
    auto outcome =
        runner_("slice_video", args, [&](std::string_view event, const json::Value& payload) {
          if (event != "slice-progress") return;
          observer_.slice_progress(payload);
          if (auto finished = finished_tile(payload))
            tile_cut(finished->index, (folder / finished->name).string());
        });
    if (!outcome) return outcome.failure();
    // The answer lists every written file; any tile whose event went missing is queued now.
    const auto* paths = outcome.value().get_if<json::Array>();
    for (std::size_t i = 0; i < summary.plan.tiles.size(); ++i) {
      const std::string* path =
          paths != nullptr && i < paths->size() ? (*paths)[i].get_if<std::string>() : nullptr;
      if (path != nullptr) tile_cut(summary.plan.tiles[i].index, *path);
    }
    return ok_status();
  }

  void tile_cut(std::int32_t index, const std::string& path) {
    std::optional<std::size_t> queued;
    TileReport copy;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t slot = 0; slot < reports_.size(); ++slot) {
        TileReport& report = reports_[slot];
        if (report.tile.index != index || report.state != TileState::waiting) continue;
        report.path = path;
        report.name = base_name(path);
        if (!names_tile(report.name, report.tile, report.tile.device.group)) {
          report.state = TileState::failed;
          report.error = "the slicer wrote " + report.name + " for tile " +
                         position_text(report.tile.row, report.tile.col);
        } else {
          std::error_code error;
          const auto size = std::filesystem::file_size(path, error);
          report.bytes = error ? 0 : size;
          report.state = TileState::ready;
          queued = slot;
        }
        copy = report;
      }
    }
    if (copy.tile.index == 0) return;
    observer_.tile_changed(copy);
    if (queued) queue_.push(*queued);
  }

  void skip(std::size_t slot, const std::string& why) {
    TileReport copy;
    {
      std::lock_guard lock(mutex_);
      reports_[slot].state = TileState::skipped;
      reports_[slot].error = why;
      copy = reports_[slot];
    }
    observer_.tile_changed(copy);
  }

  TileReport update(std::size_t slot, const std::function<void(TileReport&)>& change) {
    std::lock_guard lock(mutex_);
    change(reports_[slot]);
    return reports_[slot];
  }

  void work() {
    while (auto slot = queue_.pop()) deliver(*slot);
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
      auto problem = attempt_delivery(slot, start_state);
      if (!problem) {
        observer_.tile_changed(update(slot, [&](TileReport& r) {
          r.state = TileState::done;
          r.seconds = detail::seconds_since(start);
        }));
        return;
      }
      const bool last = attempt == kAttempts;
      const TileReport now = update(slot, [&](TileReport& r) {
        r.error = *problem;
        if (last) {
          r.state = TileState::failed;
          r.seconds = detail::seconds_since(start);
        }
      });
      if (last)
        observer_.tile_changed(now);
      else
        observer_.retrying(now);
    }
  }

  std::optional<std::string> attempt_delivery(std::size_t slot, const TileReport& tile) {
    std::error_code size_error;
    const auto bytes = std::filesystem::file_size(tile.path, size_error);
    if (size_error) return "cannot read " + tile.path + ": " + size_error.message();
    update(slot, [&](TileReport& r) { r.bytes = bytes; });

    const std::string& ip = tile.tile.device.ip;
    auto sent = runner_("send_file_to_device", json::Object{{"filePath", tile.path}, {"ip", ip}},
                        [&](std::string_view event, const json::Value& payload) {
                          if (event != "upload-progress") return;
                          observer_.upload_progress(update(slot, [&](TileReport& r) {
                            r.sent = progress_count(payload, "current");
                          }));
                        });
    if (!sent) return "upload: " + sent.error();

    observer_.tile_changed(update(slot, [](TileReport& r) { r.state = TileState::verifying; }));
    auto listing = runner_("send_tcp_query",
                           json::Object{{"cmdJson", "{\"cmd\":\"LIST_FILES\"}"}, {"ip", ip}}, {});
    if (!listing) return "file list: " + listing.error();
    const auto* reply = listing.value().get_if<std::string>();
    if (reply == nullptr) return "file list: the answer is not text";
    auto checked = check_listing(*reply, tile.name, bytes);
    if (!checked) return "check: " + checked.error();
    return std::nullopt;
  }

  CommandRunner runner_;
  DistributeObserver& observer_;
  std::mutex mutex_;
  std::vector<TileReport> reports_;
  detail::TileQueue queue_;
};

}  // namespace velmora::workflows
