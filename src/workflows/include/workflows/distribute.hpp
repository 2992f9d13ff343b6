// SPDX-License-Identifier: MIT
#pragma once
// One distribution: scan, plan the wall, cut the video, and upload each tile to its device,
// several devices at once, each upload starting as soon as its tile is cut.
//
// The steps go to the role modules through `WallServices` (`RoleServices` in the front ends), so
// the job's own rules (which tile goes where, one retry, what a failure skips) are tested with
// scripted services, and a front end watches the job through a `DistributeObserver`.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "common/progress.hpp"
#include "slicing/cut_plan.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "slicing/slice_job.hpp"
#include "workflows/wall.hpp"

namespace velmora::workflows {

struct DistributeRequest {
  std::string video;
  std::int32_t group = 1;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  std::optional<std::int32_t> blend;  // the devices' common width when absent
  std::string prefix;
  // Devices receiving at once; when not told, at least as many as tiles are cut at once, so
  // tiles that finish together do not wait for one another's uploads.
  std::optional<int> parallel;
  std::int32_t cut_jobs = 0;  // FFmpeg runs at once (slicing::plan_cut; 0 automatic)
  slicing::FrameRateChoice frame_rate{true, 0};  // the source's own rate unless told
};

// Devices receiving at once when the caller does not say.
inline constexpr int kDefaultParallel = 4;

// How the video is cut: how many tiles at once and why, the tiles' rate, the uploads at once.
struct CutSettings {
  slicing::CutPlan plan;
  slicing::TileRate rate;
  int parallel = kDefaultParallel;
};

// Where one tile stands, from its place in the plan to its end. The commands give each state its
// one stage name (`commands/events.hpp`).
enum class TileState {
  planned,    // on the wall, not cut yet
  cutting,    // the slicer is cutting it (it has no file yet)
  cut,        // cut, waiting for an upload worker
  uploading,  // being sent (each attempt)
  verifying,  // sent; the device's file list is being checked
  done,       // stored and listed whole
  failed,     // both attempts failed
  cancelled,  // its upload was abandoned by the stop
  not_sent,   // never sent: the slicing failed, or the stop came first
};

struct TileReport {
  TileReport() = default;
  explicit TileReport(TileAssignment assigned) : tile(std::move(assigned)) {}

  TileAssignment tile;
  TileState state = TileState::planned;
  std::string path;  // the cut tile, once known
  std::string name;  // its file name, as the device stores it
  std::uint64_t bytes = 0;
  std::uint64_t sent = 0;
  int attempts = 0;
  double seconds = 0;  // from the first attempt to the last answer
  std::string error;   // the last failure (also kept when a retry then succeeded)
  FailureKind error_kind = FailureKind::internal;
};

// Told about every step; called from the slicing thread and the upload workers, so an
// implementation guards its own state.
class DistributeObserver {
 public:
  virtual ~DistributeObserver() = default;
  // Before planned(): how the tiles will be cut and sent.
  virtual void cut_planned(const CutSettings& /*settings*/) {}
  virtual void planned(const WallPlan& /*plan*/, std::int32_t /*blend*/) {}
  virtual void slice_progress(const ProgressPayload& /*payload*/) {}
  // The slicer has started cutting this tile (`cutting`).
  virtual void tile_cutting(const TileReport& /*report*/) {}
  virtual void tile_changed(const TileReport& /*report*/) {}
  virtual void upload_progress(const TileReport& /*report*/) {}
  virtual void retrying(const TileReport& /*report*/) {}
};

struct DistributeSummary {
  std::optional<std::string> refusal;  // set when nothing was cut or sent
  // The refusal of a wall that is not one in the window operator's words; empty otherwise.
  std::string operator_refusal;
  FailureKind refusal_kind = FailureKind::internal;
  WallPlan plan;
  std::int32_t blend = 0;
  CutSettings cut;
  std::optional<std::string> slice_error;
  FailureKind slice_error_kind = FailureKind::internal;
  std::vector<TileReport> tiles;
  double scan_seconds = 0;
  double slice_seconds = 0;
  double total_seconds = 0;  // from the start of slicing to the last upload's end
  bool cancelled = false;    // the stop was requested before the job ended

  bool succeeded() const;
  // The kind of a run that did not succeed: cancelled, the refusal's, partial when some devices
  // stored their tile, else the one kind every failure shares (the slicing's first).
  FailureKind failure_kind() const;
};

// What a distribution asks of the wall and the machine. Called from the job's thread (scan,
// slice) and from its upload workers at the same time (upload, list_files).
class WallServices {
 public:
  virtual ~WallServices() = default;
  virtual Outcome<std::vector<ScannedDevice>> scan() = 0;
  // The tiles' rate: a fixed choice as it is, the source's own probed from the video.
  virtual Outcome<slicing::TileRate> tile_rate(const std::string& video,
                                               const slicing::FrameRateChoice& choice,
                                               std::stop_token stop) = 0;
  virtual Outcome<std::vector<std::string>> slice(const slicing::SliceRequest& request,
                                                  const slicing::SliceWatch& watch,
                                                  std::stop_token stop) = 0;
  // A stop request abandons the upload: the connection is closed, the device keeps nothing.
  virtual Outcome<std::string> upload(const std::string& ip, const std::string& path,
                                      const slicing::ProgressSink& progress,
                                      std::stop_token stop) = 0;
  virtual Outcome<std::string> list_files(const std::string& ip) = 0;
};

// The real thing: discovery, the slicing job with the FFmpeg found at `ffmpeg_places` (its
// output kept in a job log, "distribute-…", whose last lines follow a failed cut), the upload and
// the LIST_FILES query.
class RoleServices final : public WallServices {
 public:
  explicit RoleServices(slicing::LookupPlaces ffmpeg_places)
      : ffmpeg_places_(std::move(ffmpeg_places)) {}
  Outcome<std::vector<ScannedDevice>> scan() override;
  Outcome<slicing::TileRate> tile_rate(const std::string& video,
                                       const slicing::FrameRateChoice& choice,
                                       std::stop_token stop) override;
  Outcome<std::vector<std::string>> slice(const slicing::SliceRequest& request,
                                          const slicing::SliceWatch& watch,
                                          std::stop_token stop) override;
  Outcome<std::string> upload(const std::string& ip, const std::string& path,
                              const slicing::ProgressSink& progress, std::stop_token stop) override;
  Outcome<std::string> list_files(const std::string& ip) override;

 private:
  slicing::LookupPlaces ffmpeg_places_;
};

class DistributeJob {
 public:
  DistributeJob(WallServices& services, DistributeObserver& observer)
      : services_(services), observer_(observer) {}

  // Runs the whole distribution. Once `stop` is requested the FFmpeg runs under way are ended
  // (their part-written tiles removed), no further tile is cut, uploads under way are abandoned and
  // the tiles not yet sent end `not_sent`; the summary is then `cancelled`.
  DistributeSummary run(const DistributeRequest& request, std::stop_token stop = {});

 private:
  WallServices& services_;
  DistributeObserver& observer_;
};

}  // namespace velmora::workflows
