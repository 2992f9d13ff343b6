// distribute_video and cancel_job: the wall workflows' distribution as a background command the
// page can follow device by device and stop.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "slicing/ffmpeg_lookup.hpp"
#include "workflows/distribute.hpp"

namespace velmora {

// An integer or null: null leaves the choice to the command.
template <>
struct ArgDecoder<std::optional<std::int32_t>> {
  static Outcome<std::optional<std::int32_t>> decode(const json::Node& node) {
    if (node.kind == json::Node::Kind::null) return std::optional<std::int32_t>{};
    VELMORA_ASSIGN_OR_RETURN(std::int32_t value, json::as_i32(node));
    return std::optional<std::int32_t>(value);
  }
};

namespace {

using workflows::TileReport;
using workflows::TileState;

constexpr std::string_view kCancelledText = "已取消";

// Turns the job's reports into "distribute-progress" events: every stage change, and upload
// progress at most every 100 ms per device.
class ProgressEvents final : public workflows::DistributeObserver {
 public:
  ProgressEvents(Host& host, std::string job_id, std::stop_token stop)
      : host_(host), job_id_(std::move(job_id)), stop_(std::move(stop)) {}

  void planned(const workflows::WallPlan& plan, std::int32_t blend) override {
    const std::string message =
        "组 " + std::to_string(plan.group) + "：" + std::to_string(plan.size.rows) + "×" +
        std::to_string(plan.size.cols) + "，融合 " + std::to_string(blend) + "%";
    for (const auto& tile : plan.tiles) send(TileReport{tile}, "planned", 0, 0, message, true);
  }
  void slice_progress(const ProgressPayload& payload) override {
    host_.emit(events::kSliceProgress, payload.to_json());
  }
  void tile_cutting(const TileReport& r) override {
    send(r, "cutting", 0, 1, "正在切割 " + workflows::position_text(r.tile.row, r.tile.col), true);
  }
  void tile_changed(const TileReport& r) override {
    switch (r.state) {
      case TileState::ready:
        send(r, "cutting", 1, 1, "✅ " + r.name + " 完成", true);
        break;
      case TileState::uploading:
        send(r, "uploading", 0, r.bytes,
             "正在发送 " + r.name + "..." + (r.attempts > 1 ? "（重试）" : ""), true);
        break;
      case TileState::verifying:
        send(r, "verifying", r.bytes, r.bytes, "正在核对设备文件列表：" + r.name, true);
        break;
      case TileState::done:
        send(r, "done", r.bytes, r.bytes, "已存好：" + r.name, true);
        break;
      case TileState::failed:
      case TileState::skipped:
        send(r, "failed", r.sent, r.bytes,
             stop_.stop_requested() ? std::string(kCancelledText) : r.error, true);
        break;
      case TileState::waiting:
        break;
    }
  }
  void upload_progress(const TileReport& r) override {
    send(r, "uploading", r.sent, r.bytes, "正在发送 " + r.name + "...", false);
  }
  void retrying(const TileReport& r) override {
    send(r, "uploading", r.sent, r.bytes, "失败（" + r.error + "），重试一次", true);
  }

 private:
  void send(const TileReport& r, const char* stage, std::uint64_t current, std::uint64_t total,
            const std::string& message, bool always) {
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
                                                         {"message", message}});
  }

  Host& host_;
  std::string job_id_;
  std::stop_token stop_;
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
                                 {"result", r.state == TileState::done ? "ok" : r.error}});
  return json::Value(std::move(tiles));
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

CommandOutcome distribute_video(CallContext& ctx, std::string job_id, std::string input_path,
                                std::int32_t group, std::string prefix, std::int32_t out_width,
                                std::int32_t out_height, std::optional<std::int32_t> blend_pct) {
  auto ticket = ctx.jobs.start(job_id);
  if (!ticket) return fail("任务已在运行：" + job_id, FailureKind::busy);

  workflows::DistributeRequest request;
  request.video = std::move(input_path);
  request.group = group;
  request.width = out_width;
  request.height = out_height;
  request.blend = blend_pct;
  request.prefix = std::move(prefix);

  auto resources = ctx.host.resource_dir();
  workflows::RoleServices services(
      slicing::process_lookup_places(resources ? std::optional(*resources) : std::nullopt));
  ProgressEvents events(ctx.host, job_id, ticket->stop());
  const auto summary = workflows::DistributeJob(services, events).run(request, ticket->stop());

  if (summary.cancelled) return fail(std::string(kCancelledText), FailureKind::cancelled);
  if (summary.refusal) return fail(*summary.refusal, summary.failure_kind());
  if (!summary.succeeded()) return fail(failure_text(summary), summary.failure_kind());
  return tiles_json(summary);
}

CommandOutcome cancel_job(CallContext& ctx, std::string job_id) {
  if (!ctx.jobs.cancel(job_id))
    return fail("没有正在运行的任务：" + job_id, FailureKind::not_found);
  return json::Value("正在取消：" + job_id);
}

}  // namespace

void register_workflow_commands(CommandTable& table) {
  table.add(define_command<std::string, std::string, std::int32_t, std::string, std::int32_t,
                           std::int32_t, std::optional<std::int32_t>>(
      "distribute_video", Run::background,
      {"jobId", "inputPath", "group", "prefix", "outWidth", "outHeight", "blendPct"},
      "Scan, cut a video for a group's wall and upload each device its tile, verified with "
      "LIST_FILES; distribute-progress per device; blendPct null takes the devices' own",
      std::function(distribute_video)));
  table.add(define_command<std::string>(
      "cancel_job", Run::inline_call, {"jobId"},
      "Stop a running distribute_video job: FFmpeg ended, uploads closed; it fails with 已取消",
      std::function(cancel_job)));
}

}  // namespace velmora
