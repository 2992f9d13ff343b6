// SPDX-License-Identifier: MIT
// distribute_video and cancel_job: the wall workflows' distribution as a background command the
// page can follow device by device and stop. wall_plan, compare_scans and watch_scan: the wall
// map, the scan comparison and the watch's roster every face draws, from the rules the
// distribution and `velmoractl watch` use.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "commands/engine.hpp"
#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "discovery/discovery.hpp"
#include "protocol/device_fields.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "slicing_args.hpp"
#include "snapshot/snapshot.hpp"
#include "walls/store.hpp"
#include "workflows/distribute.hpp"
#include "workflows/roster.hpp"
#include "workflows/snapshots.hpp"
#include "workflows/wall.hpp"
#include "workflows/watch.hpp"

namespace velmora {

// An integer or null: null leaves the choice to the command.
template <>
struct ArgDecoder<std::optional<std::int32_t>> {
  static Outcome<std::optional<std::int32_t>> decode(const json::Node& node) {
    if (node.kind == json::Node::Kind::null) return std::optional<std::int32_t>{};
    VELMORA_ASSIGN_OR_RETURN(std::int32_t value, json::as_i32(node));
    return std::optional<std::int32_t>(value);
  }
  static json::Value schema() { return json::Object{{"type", json::Array{"integer", "null"}}}; }
};

// A scan as `scan_devices` answers it.
template <>
struct ArgDecoder<std::vector<discovery::DeviceInfo>> {
  static Outcome<std::vector<discovery::DeviceInfo>> decode(const json::Node& node) {
    return json::decode_array(node, discovery::decode_device);
  }
  static json::Value schema() { return json::Object{{"type", "array"}}; }
};

// A watch's roster as watch_scan answered it.
template <>
struct ArgDecoder<workflows::Roster> {
  static Outcome<workflows::Roster> decode(const json::Node& node) {
    return workflows::roster_from_json(node);
  }
  static json::Value schema() { return json::Object{{"type", "array"}}; }
};

namespace {

using workflows::TileReport;
using workflows::TileState;

// A tile state's one name (commands/events.hpp), in every event that reports it.
std::string_view stage_of(TileState state) {
  switch (state) {
    case TileState::planned:
      return events::stage::kPlanned;
    case TileState::cutting:
      return events::stage::kCutting;
    case TileState::cut:
      return events::stage::kCut;
    case TileState::uploading:
      return events::stage::kUploading;
    case TileState::verifying:
      return events::stage::kVerifying;
    case TileState::done:
      return events::stage::kDone;
    case TileState::failed:
      return events::stage::kFailed;
    case TileState::cancelled:
      return events::stage::kCancelled;
    case TileState::not_sent:
      return events::stage::kNotSent;
  }
  return events::stage::kFailed;
}

// Turns the job's reports into "distribute-progress" events: every stage change, and upload
// progress at most every 100 ms per device, and always its last reading.
class ProgressEvents final : public workflows::DistributeObserver {
 public:
  ProgressEvents(Host& host, std::string job_id) : host_(host), job_id_(std::move(job_id)) {}

  void cut_planned(const workflows::CutSettings& settings) override { cut_ = settings; }
  void planned(const workflows::WallPlan& plan, std::int32_t blend_pct) override {
    const std::string message =
        "组 " + std::to_string(plan.group) + "：" + std::to_string(plan.size.rows) + "×" +
        std::to_string(plan.size.cols) + "，融合 " + std::to_string(blend_pct) + "%";
    json::Array tiles;
    for (const auto& tile : plan.tiles)
      tiles.push_back(json::Record{{"row", tile.row}, {"col", tile.col}, {"ip", tile.device.ip}});
    host_.emit(events::kDistributePlan, json::Record{{"jobId", job_id_},
                                                     {"group", plan.group},
                                                     {"rows", plan.size.rows},
                                                     {"cols", plan.size.cols},
                                                     {"blendPct", blend_pct},
                                                     {"cutJobs", cut_.plan.jobs},
                                                     {"cutPlan", cut_.plan.reason},
                                                     {"frameRate", cut_.rate.rate},
                                                     {"parallel", cut_.parallel},
                                                     {"tiles", std::move(tiles)}});
    for (const auto& tile : plan.tiles) send(TileReport{tile}, Step::planned, 0, 0, message);
  }
  void slice_progress(const ProgressPayload& payload) override {
    host_.emit(events::kSliceProgress, payload.to_json());
  }
  void tile_cutting(const TileReport& r) override {
    send(r, Step::cutting, 0, 1, "正在切割 " + workflows::position_text(r.tile.row, r.tile.col));
  }
  void tile_changed(const TileReport& r) override {
    switch (r.state) {
      case TileState::cut:
        send(r, Step::changed, 1, 1, "✅ " + r.name + " 完成");
        break;
      case TileState::uploading:
        send(r, Step::changed, 0, r.bytes,
             "正在发送 " + r.name + "..." + (r.attempts > 1 ? "（重试）" : ""));
        break;
      case TileState::verifying:
        send(r, Step::changed, r.bytes, r.bytes, "正在核对设备文件列表：" + r.name);
        break;
      case TileState::done:
        send(r, Step::changed, r.bytes, r.bytes, "已存好：" + r.name);
        break;
      case TileState::cancelled:
        send(r, Step::changed, r.sent, r.bytes, std::string(events::kCancelledText));
        break;
      case TileState::failed:
      case TileState::not_sent:
        send(r, Step::changed, r.sent, r.bytes, r.error);
        break;
      case TileState::planned:
      case TileState::cutting:
        break;
    }
  }
  void upload_progress(const TileReport& r) override {
    send(r, Step::progress, r.sent, r.bytes, "正在发送 " + r.name + "...");
  }
  void retrying(const TileReport& r) override {
    send(r, Step::retry, r.sent, r.bytes, "失败（" + r.error + "），重试一次");
  }

 private:
  // What the job reported, for a view that follows each tile: the plan, the slicer starting a
  // tile, a change of the tile's state, upload progress (at most every 100 ms, and the last),
  // a retry.
  enum class Step { planned, cutting, changed, progress, retry };
  static const char* step_name(Step step) {
    switch (step) {
      case Step::planned:
        return "planned";
      case Step::cutting:
        return "cutting";
      case Step::changed:
        return "changed";
      case Step::progress:
        return "progress";
      case Step::retry:
        return "retry";
    }
    return "";
  }

  void send(const TileReport& r, Step step, std::uint64_t current, std::uint64_t total,
            const std::string& message) {
    const std::string_view stage = stage_of(r.state);
    // Progress is thinned out, but never its last reading: every face sees each upload complete.
    const bool always = step != Step::progress || r.sent >= r.bytes;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      auto& last = last_sent_[r.tile.device.ip];
      if (!always && now - last < std::chrono::milliseconds(100)) return;
      last = now;
    }
    host_.emit(events::kDistributeProgress, json::Object{{"jobId", job_id_},
                                                         {"ip", r.tile.device.ip},
                                                         {"row", r.tile.row},
                                                         {"col", r.tile.col},
                                                         {"stage", stage},
                                                         {"current", current},
                                                         {"total", total},
                                                         {"message", message},
                                                         {"step", step_name(step)},
                                                         {"state", stage},
                                                         {"attempt", r.attempts},
                                                         {"bytes", r.bytes},
                                                         {"sent", r.sent},
                                                         {"file", r.name},
                                                         {"seconds", r.seconds},
                                                         {"error", r.error}});
  }

  Host& host_;
  std::string job_id_;
  workflows::CutSettings cut_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_sent_;
};

json::Value tiles_json(const workflows::DistributeSummary& summary) {
  json::Array tiles;
  for (const auto& r : summary.tiles)
    tiles.push_back(json::Record{{"ip", r.tile.device.ip},
                                 {"row", r.tile.row},
                                 {"col", r.tile.col},
                                 {"file", r.name},
                                 {"bytes", r.bytes},
                                 {"result", r.state == TileState::done ? "ok" : r.error},
                                 {"path", r.path}});
  return json::Value(std::move(tiles));
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Everything the job knows at its end, whatever the end: each tile's file, attempts and time.
json::Value summary_event(const std::string& job_id, const workflows::DistributeSummary& summary) {
  json::Array tiles;
  for (const auto& r : summary.tiles)
    tiles.push_back(json::Record{{"ip", r.tile.device.ip},
                                 {"row", r.tile.row},
                                 {"col", r.tile.col},
                                 {"file", r.name},
                                 {"path", r.path},
                                 {"bytes", r.bytes},
                                 {"seconds", r.seconds},
                                 {"attempts", r.attempts},
                                 {"stage", stage_of(r.state)},
                                 {"state", stage_of(r.state)},
                                 {"error", r.error}});
  return json::Record{{"jobId", job_id},
                      {"group", summary.plan.group},
                      {"rows", summary.plan.size.rows},
                      {"cols", summary.plan.size.cols},
                      {"blendPct", summary.blend},
                      {"scanSeconds", summary.scan_seconds},
                      {"sliceSeconds", summary.slice_seconds},
                      {"totalSeconds", summary.total_seconds},
                      {"cancelled", summary.cancelled},
                      {"refusal", optional_text(summary.refusal)},
                      {"sliceError", optional_text(summary.slice_error)},
                      {"tiles", std::move(tiles)}};
}

// Names every device that did not store and list its tile, with the reason.
std::string failure_text(const workflows::DistributeSummary& summary) {
  std::string devices;
  std::size_t missing = 0;
  for (const auto& r : summary.tiles) {
    if (r.state == TileState::done) continue;
    devices += (missing++ == 0 ? "" : "；") + r.tile.device.ip + " " +
               workflows::position_text(r.tile.row, r.tile.col) + "：" + r.error;
  }
  std::string text = std::to_string(missing) + "/" + std::to_string(summary.tiles.size()) +
                     " 台设备未存好分块：" + devices;
  if (summary.slice_error) text = "切割失败：" + *summary.slice_error + "；" + text;
  return text;
}

CommandOutcome distribute_video(CallContext& ctx, std::string input_path, std::int32_t group,
                                std::string prefix, std::int32_t out_width, std::int32_t out_height,
                                std::optional<std::int32_t> blend_pct,
                                OptionalKey<std::int32_t> parallel,
                                OptionalKey<std::int32_t> cut_jobs,
                                OptionalKey<slicing::FrameRateChoice> frame_rate) {
  VELMORA_RETURN_IF_ERROR(check_cut_jobs(cut_jobs, "distribute_video", "cutJobs"));
  constexpr std::int32_t kMaxParallel = 64;
  if (parallel.value && (*parallel.value < 1 || *parallel.value > kMaxParallel))
    return fail("invalid args `parallel` for command `distribute_video`: " +
                    std::to_string(*parallel.value) + " is not between 1 and " +
                    std::to_string(kMaxParallel),
                FailureKind::invalid_argument);
  workflows::DistributeRequest request;
  request.video = std::move(input_path);
  request.group = group;
  request.width = out_width;
  request.height = out_height;
  request.blend = blend_pct;
  request.prefix = std::move(prefix);
  request.parallel = parallel.value;
  request.cut_jobs = cut_jobs.value.value_or(0);
  if (frame_rate.value) request.frame_rate = *frame_rate.value;

  auto resources = ctx.host.resource_dir();
  workflows::RoleServices services(
      slicing::process_lookup_places(resources ? std::optional(*resources) : std::nullopt));
  const std::string& job_id = ctx.job_id;
  ProgressEvents events(ctx.host, job_id);
  const auto summary = workflows::DistributeJob(services, events).run(request, ctx.stop);
  ctx.host.emit(events::kDistributeSummary, summary_event(job_id, summary));

  if (summary.cancelled) return fail(std::string(events::kCancelledText), FailureKind::cancelled);
  if (summary.refusal)
    return fail(ctx.face == Face::window && !summary.operator_refusal.empty()
                    ? summary.operator_refusal
                    : *summary.refusal,
                summary.failure_kind());
  if (!summary.succeeded()) return fail(failure_text(summary), summary.failure_kind());
  return tiles_json(summary);
}

CommandOutcome new_job_id(CallContext& ctx) {
  if (!ctx.fresh_job_id) return fail("没有任务登记处", FailureKind::internal);
  return json::Value(ctx.fresh_job_id());
}

CommandOutcome cancel_job(CallContext& ctx, std::string job_id) {
  if (!ctx.cancel_job(job_id)) return fail("没有正在运行的任务：" + job_id, FailureKind::not_found);
  return json::Value("正在取消：" + job_id);
}

json::Value strings_json(const std::vector<std::string>& texts) {
  json::Array list;
  for (const auto& text : texts) list.emplace_back(text);
  return json::Value(std::move(list));
}

json::Value cell_json(const workflows::WallCell& cell) {
  json::Record record{{"row", cell.row},
                      {"col", cell.col},
                      {"ip", cell.claimants.size() == 1 ? json::Value(cell.claimants.front())
                                                        : json::Value(nullptr)}};
  if (cell.claimants.size() >= 2) record.push_back({"claimants", strings_json(cell.claimants)});
  return json::Value(std::move(record));
}

// The window's operator reads a problem in Chinese; the other faces' clients read the English
// sentences they always have.
json::Value problems_json(const std::vector<workflows::WallProblem>& problems, Face face) {
  json::Array texts;
  for (const auto& problem : problems)
    texts.emplace_back(face == Face::window ? problem.operator_text : problem.text);
  return json::Value(std::move(texts));
}

CommandOutcome wall_plan(CallContext& ctx, std::vector<discovery::DeviceInfo> devices,
                         std::int32_t group, OptionalKey<std::int32_t> blend_pct) {
  const auto layout = workflows::wall_layout(devices, group, blend_pct.value);
  json::Array cells;
  for (const auto& cell : layout.cells) cells.push_back(cell_json(cell));
  return json::Value(
      json::Record{{"group", layout.group},
                   {"rows", layout.size.rows},
                   {"cols", layout.size.cols},
                   {"blendPct", layout.blend ? json::Value(*layout.blend) : json::Value(nullptr)},
                   {"cells", std::move(cells)},
                   {"problems", problems_json(layout.problems, ctx.face)}});
}

// Changes as every face reads them: "new" and "changed" (ip, fields, before, after) in the order
// of the scan, then the vanished devices under `vanished_key`.
json::Record changes_json(const std::vector<workflows::Change>& changes,
                          std::string_view vanished_key) {
  json::Array appeared, changed, gone;
  for (const auto& change : changes) {
    switch (change.kind) {
      case workflows::ChangeKind::appeared:
        appeared.push_back(discovery::to_json(change.device));
        break;
      case workflows::ChangeKind::vanished:
        gone.push_back(discovery::to_json(change.device));
        break;
      case workflows::ChangeKind::changed:
        changed.push_back(json::Record{
            {"ip", change.device.ip},
            {"fields", strings_json(workflows::changed_fields(*change.before, change.device))},
            {"before", discovery::to_json(*change.before)},
            {"after", discovery::to_json(change.device)}});
        break;
    }
  }
  return json::Record{{"new", std::move(appeared)},
                      {"changed", std::move(changed)},
                      {std::string(vanished_key), std::move(gone)}};
}

CommandOutcome compare_scans(CallContext& /*ctx*/, std::vector<discovery::DeviceInfo> before,
                             std::vector<discovery::DeviceInfo> after) {
  return json::Value(changes_json(workflows::diff_scans(before, after), "gone"));
}

// One scan of a watch recorded in the caller's roster (a fresh one when absent): the roster to
// hand back next time, and what this scan changed. Scans when no devices are given.
CommandOutcome watch_scan(CallContext& /*ctx*/, OptionalKey<workflows::Roster> roster,
                          OptionalKey<std::vector<discovery::DeviceInfo>> devices) {
  std::vector<discovery::DeviceInfo> found;
  if (devices.value) {
    found = std::move(*devices.value);
  } else {
    VELMORA_ASSIGN_OR_RETURN(auto scan, discovery::scan());
    found = std::move(scan.devices);
  }
  workflows::Roster kept = roster.value ? std::move(*roster.value) : workflows::Roster();
  const auto changes = kept.record_scan(found, std::chrono::system_clock::now());
  json::Record answer{{"roster", workflows::roster_json(kept)}};
  for (auto& member : changes_json(changes, "offline")) answer.push_back(std::move(member));
  // Said only when the roster is full, so that a caller can tell its list is cut.
  if (kept.forgotten() > 0) answer.push_back({"forgotten", kept.forgotten()});
  if (kept.unlisted() > 0) answer.push_back({"unlisted", kept.unlisted()});
  return json::Value(std::move(answer));
}

// The wall record, or none when it cannot be read: the problem is reported, and the caller
// answers from the scan alone.
std::optional<walls::Record> readable_record(CallContext& ctx) {
  auto data_dir = ctx.host.data_dir();
  if (!data_dir) return std::nullopt;
  auto record = walls::Store(*data_dir).read();
  if (record) return *std::move(record);
  ctx.host.report(record.error());
  return std::nullopt;
}

// The save_snapshot arguments for a group as the console last knew it: the scan's positions,
// blend and gamma unless this console set them since, what the wall record holds as set for
// the rest (the page's values otherwise), and the matrix given, else the one the record holds
// for the group's devices, else the one their positions span.
CommandOutcome group_snapshot(CallContext& ctx, std::vector<discovery::DeviceInfo> devices,
                              std::int32_t group, OptionalKey<std::int32_t> matrix_rows,
                              OptionalKey<std::int32_t> matrix_cols) {
  const auto members = workflows::devices_of_group(devices, group);
  if (members.empty())
    return fail(ctx.face == Face::window
                    ? "列出的设备中没有组 " + std::to_string(group) + " 的设备"
                    : "no device of group " + std::to_string(group) + " answered the scan",
                FailureKind::not_found);
  auto entries = workflows::snapshot_entries(members);
  workflows::MatrixSize matrix = workflows::matrix_of(members);
  if (auto record = readable_record(ctx)) {
    workflows::fill_from_record(entries, *record);
    if (auto recorded = workflows::recorded_matrix(members, *record)) matrix = *recorded;
  }
  if (matrix_rows.value) matrix.rows = *matrix_rows.value;
  if (matrix_cols.value) matrix.cols = *matrix_cols.value;
  return workflows::save_snapshot_arguments(group, matrix, entries);
}

// For each listed device, the scanned settings this console set after the latest scan that saw
// it, by the scan's member: what a list shows as sent until a scan confirms it.
CommandOutcome unconfirmed_settings(CallContext& ctx, std::vector<discovery::DeviceInfo> devices) {
  const auto record = readable_record(ctx);
  json::Array answer;
  for (const auto& listed : devices) {
    json::Record sent;
    const walls::Device* device = record ? record->find(listed.ip) : nullptr;
    if (device != nullptr)
      for (std::size_t field : workflows::unconfirmed_fields(*device))
        for (const protocol::DeviceField* known : protocol::snapshot_fields)
          if (*known->record_field == field && !known->scan_member.empty())
            sent.push_back(
                {std::string(known->scan_member), walls::field_value(device->values, field)});
    answer.push_back(json::Record{{"ip", listed.ip}, {"sent", std::move(sent)}});
  }
  return json::Value(std::move(answer));
}

// The snapshots folder and every "*.json" file in it by name, unreadable ones with the reason.
CommandOutcome snapshot_folder(CallContext& ctx) {
  auto data_dir = ctx.host.data_dir();
  if (!data_dir) return fail("获取数据目录失败：" + data_dir.error());
  json::Array files;
  for (const auto& stored : workflows::stored_snapshots(*data_dir)) {
    if (!stored.config) {
      files.push_back(
          json::Record{{"filename", stored.filename}, {"error", stored.config.error()}});
      continue;
    }
    const auto& config = *stored.config;
    files.push_back(json::Record{{"filename", stored.filename},
                                 {"timestamp", config.timestamp},
                                 {"groupId", config.group_id},
                                 {"matrixRows", config.matrix_rows},
                                 {"matrixCols", config.matrix_cols},
                                 {"devices", static_cast<std::uint64_t>(config.devices.size())}});
  }
  return json::Value(json::Record{{"folder", snapshot::folder(*data_dir).string()},
                                  {"snapshots", std::move(files)}});
}

}  // namespace

void register_workflow_commands(CommandTable& table) {
  // Its job id, optional like every background command's, comes from the engine.
  table.add(define_command<std::string, std::int32_t, std::string, std::int32_t, std::int32_t,
                           std::optional<std::int32_t>, OptionalKey<std::int32_t>,
                           OptionalKey<std::int32_t>, OptionalKey<slicing::FrameRateChoice>>(
      "distribute_video", Run::background,
      {"inputPath", "group", "prefix", "outWidth", "outHeight", "blendPct", "parallel", "cutJobs",
       "frameRate"},
      "Scan, cut a video for a group's wall and upload each device its tile, verified with "
      "LIST_FILES; distribute-plan (with cutJobs, cutPlan, frameRate, parallel), "
      "distribute-progress per device, distribute-summary at the end; blendPct null takes the "
      "devices' own; parallel (1-64) devices at a time, default 4 or cutJobs if more; cutJobs "
      "FFmpeg runs at once (0 automatic, the default: cores and memory decide); frameRate "
      "\"source\" (default), 25, 30, 50 or 60",
      std::function(distribute_video), events::kDistributeProgress));
  table.add(define_command<std::string>(
      "cancel_job", Run::inline_call, {"jobId"},
      "Stop the running background command started with this jobId (slice_video, "
      "distribute_video, apply_snapshot, send_file_to_device, video_preview): FFmpeg ended, "
      "uploads closed; it fails with kind cancelled",
      std::function(cancel_job)));
  table.add(define_command<>(
      "new_job_id", Run::inline_call, {},
      "A fresh job id, for a caller that names a background command's job before it starts it "
      "(as its jobId)",
      std::function(new_job_id)));
  table.add(define_command<std::vector<discovery::DeviceInfo>, std::int32_t,
                           OptionalKey<std::int32_t>>(
      "wall_plan", Run::inline_call, {"devices", "group", "blendPct"},
      "A group's wall from a scan: rows, cols, common blendPct or null, every cell in row order "
      "with its device (claimants when several), and the problems that refuse a distribution "
      "(in Chinese for the window); an optional blendPct, the width to cut with, settles the "
      "devices' disagreement",
      std::function(wall_plan)));
  table.add(define_command<std::vector<discovery::DeviceInfo>, std::vector<discovery::DeviceInfo>>(
      "compare_scans", Run::inline_call, {"before", "after"},
      "Two scans compared by address: new, changed (with the changed fields) and gone devices",
      std::function(compare_scans)));
  table.add(in_lane(
      Lane::scan,
      define_command<OptionalKey<workflows::Roster>,
                     OptionalKey<std::vector<discovery::DeviceInfo>>>(
          "watch_scan", Run::inline_call, {"roster", "devices"},
          "One scan of a watch recorded in the roster the last call answered (a fresh one when "
          "absent; a scan by hand starts one): roster (each device with lastSeen, online, "
          "missedScans; offline after " +
              std::to_string(workflows::kMissedScansOffline) +
              " missed scans in a row, kept listed), new (first seen or back), changed, offline "
              "(with this scan); scans when devices is absent",
          std::function(watch_scan))));
  table.add(define_command<std::vector<discovery::DeviceInfo>, std::int32_t,
                           OptionalKey<std::int32_t>, OptionalKey<std::int32_t>>(
      "group_snapshot", Run::inline_call, {"devices", "group", "matrixRows", "matrixCols"},
      "The save_snapshot arguments for a group from a scan: scanned positions, blend and gamma "
      "unless the wall record holds them set after the scan, what the record holds as sent for "
      "the rest (each such entry with its own captured list), else the page's values; the matrix "
      "given, else the one the record holds for the group, else the one its positions span; "
      "fails when no device of the group is in the scan",
      std::function(group_snapshot)));
  table.add(define_command<std::vector<discovery::DeviceInfo>>(
      "unconfirmed_settings", Run::inline_call, {"devices"},
      "For each listed device (as scan_devices answers them): ip and sent, the scanned members "
      "whose value this console set after the latest scan that saw the device, with that value",
      std::function(unconfirmed_settings)));
  table.add(define_command<>(
      "snapshot_folder", Run::inline_call, {},
      "The snapshots folder of the data directory and every *.json file in it by name: "
      "filename, timestamp, groupId, matrixRows, matrixCols, devices, or filename and error",
      std::function(snapshot_folder)));
}

}  // namespace velmora
