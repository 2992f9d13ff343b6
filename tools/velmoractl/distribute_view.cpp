// SPDX-License-Identifier: MIT
// The views of a distribution: how each of distribute_video's events is drawn.
#include "distribute_view.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "cli.hpp"
#include "commands/engine.hpp"
#include "report.hpp"
#include "watch_view.hpp"
#include "workflow_text.hpp"

namespace velmora::cli {

namespace stage = events::stage;

// Turns the job's JSON payloads into TileView, PlanView and SummaryView and draws them as plain
// lines, JSON lines or a board. The plain and JSON views print as events arrive and keep nothing.
// The board stores the plan's tiles, replaces them as tile events come in and redraws the whole
// block, holding a mutex because events come from the job's threads. It can update only tiles it
// got from the plan, so the plan event has to come first. After the job, the summary functions
// turn its last payload into a table, a JSON record or a failure sentence.
TileView tile_view(const json::Value& payload) {
  TileView tile;
  tile.row = i32_at(payload, "row");
  tile.col = i32_at(payload, "col");
  tile.ip = text_at(payload, "ip");
  // A payload without a stage keeps TileView's initial planned stage instead of getting an empty
  // one.
  if (member(payload, "stage") != nullptr) tile.stage = text_at(payload, "stage");
  tile.file = text_at(payload, "file");
  tile.path = text_at(payload, "path");
  tile.bytes = u64_at(payload, "bytes");
  tile.sent = u64_at(payload, "sent");
  // Payloads may give the count as "attempts" or as "attempt"; the plural wins when both are
  // present.
  tile.attempts = integer_at(payload, member(payload, "attempts") ? "attempts" : "attempt");
  tile.seconds = number_at(payload, "seconds");
  tile.error = text_at(payload, "error");
  return tile;
}

PlanView plan_view(const json::Value& payload) {
  // The braces fill PlanView in declaration order, so reordering its first five fields would
  // silently swap these numbers. The later fields are set by name.
  PlanView plan{i32_at(payload, "group"),
                i32_at(payload, "rows"),
                i32_at(payload, "cols"),
                i32_at(payload, "blendPct"),
                {}};
  for (const auto& tile : items_at(payload, "tiles")) plan.tiles.push_back(tile_view(tile));
  plan.cut_jobs = i32_at(payload, "cutJobs");
  plan.cut_plan = text_at(payload, "cutPlan");
  plan.frame_rate = text_at(payload, "frameRate");
  plan.parallel = i32_at(payload, "parallel");
  return plan;
}

// Shared by the plain view and the board; the JSON view sends the same values as separate fields.
std::string cut_line(const PlanView& plan) {
  return "cut: " + plan.cut_plan + "; " + plan.frame_rate + " fps; " +
         std::to_string(plan.parallel) + " devices receiving at once";
}

std::string tile_label(const TileView& r) {
  return position_text(r.row, r.col) + " " + r.ip;
}

namespace {

// Without a terminal: one line per step that matters.
class PlainView : public DistributeView {
 public:
  void planned(const PlanView& plan) override {
    print_line("group " + std::to_string(plan.group) + ": " + std::to_string(plan.rows) + " x " +
               std::to_string(plan.cols) + " wall, blend " + std::to_string(plan.blend) + "%, " +
               count_text(plan.tiles.size(), "device"));
    print_line(cut_line(plan));
  }
  void slice_progress(const json::Value& payload) override {
    print_line("slice [" + std::to_string(u64_at(payload, "current")) + "/" +
               std::to_string(u64_at(payload, "total")) + "] " + text_at(payload, "message"));
  }
  // Failed is tested before ended(), which also covers it, so only cancelled and unsent tiles
  // reach the last branch, where the error text alone says what happened. Other stages print
  // nothing, and upload progress is not overridden, so bytes sent are not reported here.
  void tile_changed(const TileView& r) override {
    if (r.stage == stage::kUploading)
      print_line(tile_label(r) + ": uploading " + r.file + " (" + bytes_text(r.bytes) + ")" +
                 (r.attempts > 1 ? ", second attempt" : ""));
    else if (r.stage == stage::kDone)
      print_line(tile_label(r) + ": stored and checked in " + seconds_text(r.seconds));
    else if (r.stage == stage::kFailed)
      print_line(tile_label(r) + ": failed: " + r.error);
    else if (ended(r))
      print_line(tile_label(r) + ": " + r.error);
  }
  void retrying(const TileView& r) override {
    print_line(tile_label(r) + ": failed (" + r.error + "); retrying once");
  }
};

// --json: every step as one JSON line.
class JsonView : public DistributeView {
 public:
  void planned(const PlanView& plan) override {
    json::Array tiles;
    // Only position and address are listed; the later tile events carry the address as well, which
    // lets a reader match them to the plan.
    for (const auto& t : plan.tiles)
      tiles.push_back(json::Record{{"row", t.row}, {"col", t.col}, {"ip", t.ip}});
    print_line(json_line({{"event", "plan"},
                          {"group", plan.group},
                          {"rows", plan.rows},
                          {"cols", plan.cols},
                          {"blendPct", plan.blend},
                          {"cutJobs", plan.cut_jobs},
                          {"cutPlan", plan.cut_plan},
                          {"frameRate", plan.frame_rate},
                          {"parallel", plan.parallel},
                          {"tiles", std::move(tiles)}}));
  }
  void slice_progress(const json::Value& payload) override {
    // Here the values sit under "payload", while the other events of this view are flat; readers
    // of the output depend on both shapes.
    print_line(json_line({{"event", events::kSliceProgress},
                          {"payload", json::Object{{"current", u64_at(payload, "current")},
                                                   {"message", text_at(payload, "message")},
                                                   {"total", u64_at(payload, "total")}}}}));
  }
  // Prints a line for every stage change, including those the plain view leaves out. The error is
  // an empty string when there is none.
  void tile_changed(const TileView& r) override {
    print_line(json_line({{"event", "tile"},
                          {"ip", r.ip},
                          {"row", r.row},
                          {"col", r.col},
                          {"state", r.stage},
                          {"attempt", r.attempts},
                          {"error", r.error}}));
  }
  void upload_progress(const TileView& r) override {
    print_line(json_line({{"event", events::kUploadProgress},
                          {"ip", r.ip},
                          {"current", r.sent},
                          {"total", r.bytes}}));
  }
  void retrying(const TileView& r) override {
    print_line(json_line({{"event", "retry"}, {"ip", r.ip}, {"error", r.error}}));
  }
};

// On a terminal: a block of lines redrawn in place, one per device and a total.
class BoardView : public DistributeView {
 public:
  // Sets the list of tiles that later events are matched against; its length fixes the number of
  // table rows.
  void planned(const PlanView& plan) override {
    std::lock_guard lock(mutex_);
    title_ = "group " + std::to_string(plan.group) + ": " + std::to_string(plan.rows) + " x " +
             std::to_string(plan.cols) + " wall, blend " + std::to_string(plan.blend) + "%";
    cut_ = cut_line(plan);
    tiles_ = plan.tiles;
    draw(true);
  }
  void slice_progress(const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    slicing_ = "slicing   " + bar_text(u64_at(payload, "current"), u64_at(payload, "total")) +
               "  " + text_at(payload, "message");
    draw(true);
  }
  // Stage changes and retries are always drawn; upload progress may be skipped by the time limit
  // in draw.
  void tile_changed(const TileView& r) override { store(r, true); }
  void upload_progress(const TileView& r) override { store(r, false); }
  void retrying(const TileView& r) override { store(r, true); }

  // Shows the last stored progress even if its own redraw was skipped by the time limit.
  void finish() override {
    std::lock_guard lock(mutex_);
    draw(true);
  }

 private:
  // Finds the tile by row and column and replaces it whole, so a field missing from the event
  // falls back to its default. A position that is not in the plan changes nothing.
  void store(const TileView& r, bool force) {
    std::lock_guard lock(mutex_);
    for (auto& tile : tiles_)
      if (tile.row == r.row && tile.col == r.col) tile = r;
    draw(force);
  }

  // The caller must hold mutex_, since this reads the stored state and updates last_draw_ and
  // drawn_.
  void draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    // An update 40 ms after the last draw is skipped, but its data is already in tiles_ and shows
    // up in the next one.
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    std::vector<std::vector<std::string>> rows;
    for (const auto& t : tiles_) {
      const bool ok = t.stage == stage::kDone;
      std::string state = t.stage;
      if (t.attempts > 1 && t.stage == stage::kUploading) state += " (retry)";
      if (ended(t)) state += ": " + t.error;
      // A stored tile gets a full bar from its size, whatever its last reported sent count was.
      rows.push_back({position_text(t.row, t.col), t.ip, bar_text(ok ? t.bytes : t.sent, t.bytes),
                      t.bytes == 0 ? "" : bytes_text(t.bytes), state});
    }
    // The slicing line is present from the start, with a placeholder, so the block does not grow
    // when slicing begins.
    std::vector<std::string> lines{title_, cut_, slicing_.empty() ? "slicing   waiting" : slicing_};
    auto table = text_table({"TILE", "DEVICE", "PROGRESS", "SIZE", "STATE"}, rows);
    lines.insert(lines.end(), table.begin(), table.end());
    lines.push_back(board_total_line(tiles_));
    // Asked again at each draw, so a resized terminal is followed.
    const auto columns = static_cast<std::size_t>(terminal_columns());
    std::string block;
    // Moves the cursor up over the previous block; the first draw has none and starts where the
    // cursor is. With four lines drawn before, it goes up four.
    if (drawn_ > 0) block += "\x1b[" + std::to_string(drawn_) + "A";
    // Each line is fitted to the width because a wrapped one would take two rows and make the next
    // move up fall short. The erase code removes what a longer earlier line left behind.
    for (const auto& line : lines) block += "\r" + fit(line, columns) + "\x1b[K\n";
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    // Counts every line written, since each ends in a newline and moves the cursor down one row.
    drawn_ = lines.size();
  }

  // Guards all the fields below; each public method takes it, directly or through store.
  std::mutex mutex_;
  std::string title_;
  std::string cut_;
  std::string slicing_;
  std::vector<TileView> tiles_;
  std::size_t drawn_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace

// For a tile stored on a later attempt, error is shown as the reason the first one failed. A stage
// that is neither done nor ended is returned as it stands.
std::string result_text(const TileView& r) {
  if (r.stage == stage::kDone)
    return r.attempts > 1 ? "ok after a retry (first: " + r.error + ")" : "ok";
  if (r.stage == stage::kFailed) return "FAILED: " + r.error;
  if (ended(r)) return r.error;
  return r.stage;
}

SummaryView summary_view(const json::Value& payload) {
  SummaryView summary;
  // Kept whole because summary_json and the closing sentence read the group, matrix and timings
  // from it later.
  summary.payload = payload;
  for (const auto& tile : items_at(payload, "tiles")) summary.tiles.push_back(tile_view(tile));
  summary.cancelled = flag_at(payload, "cancelled");
  // Only a string counts: a missing, null or differently typed member leaves the optional empty,
  // which callers take as no refusal. The slicing error below follows the same rule.
  if (const auto* refusal = member(payload, "refusal"); refusal && refusal->get_if<std::string>())
    summary.refusal = *refusal->get_if<std::string>();
  if (const auto* error = member(payload, "sliceError"); error && error->get_if<std::string>())
    summary.slice_error = *error->get_if<std::string>();
  return summary;
}

// A tile with 0 attempts shows "-" for its time, as no upload of it was begun.
std::vector<std::string> summary_table(const SummaryView& summary) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : summary.tiles)
    rows.push_back({r.ip, position_text(r.row, r.col) + " " + r.file, std::to_string(r.bytes),
                    r.attempts == 0 ? "-" : seconds_text(r.seconds), result_text(r)});
  return text_table({"DEVICE", "TILE", "BYTES", "TIME", "RESULT"}, rows);
}

// Device records come from the parsed tiles and the totals from the raw payload. Cancellation,
// refusal and slicing error are not included; run_distribute puts the failure sentence beside this
// record.
json::Value summary_json(const SummaryView& summary) {
  json::Array devices;
  for (const auto& r : summary.tiles)
    devices.push_back(json::Record{{"ip", r.ip},
                                   {"row", r.row},
                                   {"col", r.col},
                                   {"tile", r.file},
                                   {"path", r.path},
                                   {"bytes", r.bytes},
                                   {"seconds", r.seconds},
                                   {"attempts", r.attempts},
                                   {"result", r.stage},
                                   {"error", r.error}});
  const auto& p = summary.payload;
  return json::Record{{"group", integer_at(p, "group")},
                      {"rows", integer_at(p, "rows")},
                      {"cols", integer_at(p, "cols")},
                      {"blendPct", integer_at(p, "blendPct")},
                      {"scanSeconds", number_at(p, "scanSeconds")},
                      {"sliceSeconds", number_at(p, "sliceSeconds")},
                      {"totalSeconds", number_at(p, "totalSeconds")},
                      {"devices", std::move(devices)}};
}

// The order matters: a cancelled run or failed slicing also leaves tiles undone, and counting
// devices first would hide the real cause. Otherwise every tile that is not done counts, so 2 of 4
// gives "2 of 4 devices did not receive their tile:" and the two addresses.
std::string failure_sentence(const SummaryView& summary) {
  if (summary.cancelled) return std::string(events::kCancelledText);
  if (summary.slice_error) return "the slicing failed: " + *summary.slice_error;
  std::string failed;
  std::size_t count = 0;
  for (const auto& r : summary.tiles)
    if (r.stage != stage::kDone) {
      failed += (failed.empty() ? "" : ", ") + r.ip;
      ++count;
    }
  return std::to_string(count) + " of " + count_text(summary.tiles.size(), "device") +
         " did not receive " + (count == 1 ? "its" : "their") + " tile: " + failed;
}

// JSON wins if both flags are set.
std::unique_ptr<DistributeView> make_distribute_view(bool as_json, bool board) {
  if (as_json) return std::make_unique<JsonView>();
  if (board) return std::make_unique<BoardView>();
  return std::make_unique<PlainView>();
}

}  // namespace velmora::cli
