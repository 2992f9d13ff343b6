// SPDX-License-Identifier: MIT
#pragma once
// What velmoractl distribute shows of a distribution: the tiles, the plan and the summary as
// distribute_video's events report them, and the views that draw them (lines, JSON lines, or a
// board redrawn in place on a terminal).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/events.hpp"
#include "common/json.hpp"
#include "json_view.hpp"
#include "report.hpp"

namespace velmora::cli {

// One tile as distribute_video's events report it.
struct TileView {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::string ip;
  std::string stage{events::stage::kPlanned};
  std::string file;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t sent = 0;
  std::int64_t attempts = 0;
  double seconds = 0;
  std::string error;
};

struct PlanView {
  std::int32_t group = 0;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::int32_t blend = 0;
  std::vector<TileView> tiles;
  std::int32_t cut_jobs = 1;
  std::string cut_plan = {};    // how many tiles are cut at once and why
  std::string frame_rate = {};  // the tiles' rate
  std::int32_t parallel = 0;
};

// The job's end as distribute-summary reports it.
struct SummaryView {
  json::Value payload;
  std::vector<TileView> tiles;
  bool cancelled = false;
  std::optional<std::string> refusal;
  std::optional<std::string> slice_error;
};

TileView tile_view(const json::Value& payload);
PlanView plan_view(const json::Value& payload);
// "cut: {how many at once and why}; {rate} fps; {n} devices receiving at once".
std::string cut_line(const PlanView& plan);
SummaryView summary_view(const json::Value& payload);
// A tile that ended without being stored (its error says why).
inline bool ended(const TileView& tile) {
  namespace stage = events::stage;
  return tile.stage == stage::kFailed || tile.stage == stage::kCancelled ||
         tile.stage == stage::kNotSent;
}
// The summary as a table for people, and as the JSON record of --json.
std::vector<std::string> summary_table(const SummaryView& summary);
json::Value summary_json(const SummaryView& summary);
// Why a distribution that did not succeed failed, in one sentence.
std::string failure_sentence(const SummaryView& summary);

// The board's last line: every tile of the plan weighs the same in the bar, so a wall of four
// whose first tile is stored reads 25%, whatever the sizes of the tiles not cut yet; the bytes
// are those of the tiles cut so far.
inline std::string board_total_line(const std::vector<TileView>& tiles) {
  constexpr std::uint64_t kTileWeight = 1000;
  std::uint64_t sent = 0, cut = 0, weighed = 0;
  std::size_t done = 0, failed = 0, known = 0;
  for (const auto& t : tiles) {
    const bool ok = t.stage == events::stage::kDone;
    const std::uint64_t tile_sent = ok ? t.bytes : std::min(t.sent, t.bytes);
    sent += tile_sent;
    cut += t.bytes;
    known += t.bytes > 0 ? 1 : 0;
    weighed += ok ? kTileWeight : t.bytes == 0 ? 0 : tile_sent * kTileWeight / t.bytes;
    done += ok ? 1 : 0;
    failed += ended(t) ? 1 : 0;
  }
  const bool all_cut = known == tiles.size();
  std::string line = "total     " + bar_text(weighed, tiles.size() * kTileWeight) + "  " +
                     bytes_text(sent) + " of " + bytes_text(cut) + (all_cut ? "" : " cut so far") +
                     ", " + std::to_string(done) + "/" + count_text(tiles.size(), "device") +
                     " done";
  if (failed > 0) line += ", " + std::to_string(failed) + " failed";
  return line;
}

// What a view is told, from the job's events; called from the job's threads.
class DistributeView {
 public:
  virtual ~DistributeView() = default;
  virtual void planned(const PlanView& /*plan*/) {}
  virtual void slice_progress(const json::Value& /*payload*/) {}
  virtual void tile_changed(const TileView& /*tile*/) {}
  virtual void upload_progress(const TileView& /*tile*/) {}
  virtual void retrying(const TileView& /*tile*/) {}
  // The job has ended: a view that redraws in place draws its last state.
  virtual void finish() {}

  // Routes one event of distribute_video.
  void take(std::string_view event, const json::Value& payload) {
    if (event == events::kDistributePlan) return planned(plan_view(payload));
    if (event == events::kSliceProgress) return slice_progress(payload);
    if (event != events::kDistributeProgress) return;
    const std::string step = text_at(payload, "step");
    if (step == "changed") tile_changed(tile_view(payload));
    if (step == "progress") upload_progress(tile_view(payload));
    if (step == "retry") retrying(tile_view(payload));
  }
};

// The view for --json, for a terminal (a board redrawn in place), or plain lines otherwise.
std::unique_ptr<DistributeView> make_distribute_view(bool as_json, bool board);

}  // namespace velmora::cli
