#include <optional>
#include <stop_token>

#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "common/progress.hpp"
#include "protocol/device_fields.hpp"
#include "snapshot/snapshot.hpp"
#include "workflows/snapshots.hpp"

namespace velmora {

template <>
struct ArgDecoder<std::vector<snapshot::DeviceSnapshot>> {
  static Outcome<std::vector<snapshot::DeviceSnapshot>> decode(const json::Node& node) {
    return json::decode_array(node, snapshot::decode_device);
  }
  static json::Value schema() { return json::Object{{"type", "array"}}; }
};

template <>
struct ArgDecoder<snapshot::SnapshotConfig> {
  static Outcome<snapshot::SnapshotConfig> decode(const json::Node& node) {
    return snapshot::decode_snapshot(node);
  }
  static json::Value schema() { return json::Object{{"type", "object"}}; }
};

namespace {
// The device-entry members a caller measured, for `save_snapshot`: optional, null as absent.
struct CapturedArgument {
  std::optional<std::vector<std::string>> members;
};
}  // namespace

template <>
struct ArgDecoder<CapturedArgument> {
  static Outcome<CapturedArgument> decode(const json::Node& node) {
    if (node.kind == json::Node::Kind::null) return absent();
    VELMORA_ASSIGN_OR_RETURN(auto members, snapshot::decode_captured_strict(node));
    return CapturedArgument{std::move(members)};
  }
  static Outcome<CapturedArgument> absent() { return CapturedArgument{}; }
  static json::Value schema() {
    return json::Object{{"type", json::Array{"array", "null"}},
                        {"items", json::Object{{"type", "string"}}}};
  }
};

namespace {

Outcome<std::filesystem::path> data_dir_of(const CallContext& ctx) {
  auto data_dir = ctx.host.data_dir();
  if (!data_dir) return fail("获取数据目录失败：" + data_dir.error(), data_dir.kind());
  return data_dir;
}

CommandOutcome save_snapshot(CallContext& ctx, std::int32_t group_id, std::int32_t matrix_rows,
                             std::int32_t matrix_cols,
                             std::vector<snapshot::DeviceSnapshot> devices,
                             CapturedArgument captured, OptionalKey<std::string> name,
                             OptionalKey<bool> replace) {
  VELMORA_ASSIGN_OR_RETURN(auto data_dir, data_dir_of(ctx));
  VELMORA_ASSIGN_OR_RETURN(
      auto saved,
      snapshot::save(data_dir, group_id, matrix_rows, matrix_cols, std::move(devices),
                     std::move(captured.members),
                     snapshot::SaveOptions{std::move(name.value), replace.value.value_or(false)}));
  return json::Value(std::move(saved));
}

CommandOutcome load_snapshot(CallContext& ctx, std::string filename) {
  VELMORA_ASSIGN_OR_RETURN(auto data_dir, data_dir_of(ctx));
  VELMORA_ASSIGN_OR_RETURN(auto loaded, snapshot::load(data_dir, filename));
  return snapshot::to_json(loaded);
}

// Files that cannot be read as snapshots are left out: the page could offer nothing for them.
CommandOutcome list_snapshots(CallContext& ctx) {
  VELMORA_ASSIGN_OR_RETURN(auto data_dir, data_dir_of(ctx));
  json::Array listed;
  for (const auto& stored : workflows::newest_first(workflows::stored_snapshots(data_dir)))
    listed.push_back(
        json::Record{{"filename", stored.filename},
                     {"groupId", stored.config->group_id},
                     {"timestamp", stored.config->timestamp},
                     {"devices", static_cast<std::uint64_t>(stored.config->devices.size())}});
  return json::Value(std::move(listed));
}

CommandOutcome import_snapshot(CallContext& /*ctx*/, std::string path) {
  VELMORA_ASSIGN_OR_RETURN(auto read, snapshot::read_snapshot_file(path, path));
  return snapshot::to_json(read);
}

json::Value applied_json(const workflows::DeviceApplied& applied) {
  json::Array commands;
  for (const auto& message : applied.device.messages) commands.emplace_back(message);
  json::Array unread(applied.device.unread.begin(), applied.device.unread.end());
  return json::Record{{"ip", applied.device.ip},
                      {"commands", std::move(commands)},
                      {"unread", std::move(unread)},
                      {"result", applied.ok() ? std::string("ok") : applied.error}};
}

// "SET_GROUP_ID、SET_MATRIX_ROWS、…": the commands of a device's messages.
std::string command_names(const workflows::DeviceMessages& device) {
  std::string names;
  for (const auto& message : device.messages) {
    auto parsed = json::parse(message);
    const json::Node* cmd = parsed ? parsed->find("cmd") : nullptr;
    names += (names.empty() ? "" : "、") + (cmd != nullptr ? cmd->string : message);
  }
  return names;
}

std::string progress_message(const workflows::DeviceApplied& applied, bool dry_run) {
  if (dry_run)
    return "快照预演：" + applied.device.ip + " 将收到 " + command_names(applied.device) +
           "（未发送）";
  if (applied.ok()) return "快照应用：" + applied.device.ip + " 成功";
  return "快照应用失败：" + applied.device.ip + "：" + applied.error;
}

// The progress payload and, for a view that reports each device, what the device took.
json::Value progress_event(const workflows::DeviceApplied& applied, std::size_t done,
                           std::size_t total, bool dry_run) {
  const ProgressPayload progress{done, total, progress_message(applied, dry_run)};
  return json::Object{{"current", progress.current},
                      {"total", progress.total},
                      {"message", progress.message},
                      {"ip", applied.device.ip},
                      {"row", applied.device.row},
                      {"col", applied.device.col},
                      {"sent", static_cast<std::uint64_t>(applied.sent)},
                      {"failedCommand", applied.failed_message},
                      {"error", applied.error}};
}

// A dry run goes through the same steps with a sender that delivers nothing.
CommandOutcome apply_snapshot(CallContext& ctx, snapshot::SnapshotConfig config, bool dry_run) {
  const workflows::SettingSender send =
      dry_run
          ? workflows::SettingSender([](std::string_view, std::string_view) { return ok_status(); })
          : workflows::SettingSender(workflows::send_setting_over_link);
  auto applied = workflows::apply_snapshot(
      config, send,
      [&](const workflows::DeviceApplied& device, std::size_t done, std::size_t total) {
        ctx.host.emit(events::kApplyProgress, progress_event(device, done, total, dry_run));
      },
      ctx.stop);
  VELMORA_RETURN_IF_ERROR(workflows::apply_outcome(applied));
  json::Array results;
  for (const auto& device : applied) results.push_back(applied_json(device));
  return json::Value(std::move(results));
}

// A stored snapshot applied by its name: what a show controller's cue asks for. The file is read
// again when the job runs; `stored_snapshot_readable` refused the request before if it could not
// be.
CommandOutcome apply_stored_snapshot(CallContext& ctx, std::string filename) {
  VELMORA_ASSIGN_OR_RETURN(auto data_dir, data_dir_of(ctx));
  VELMORA_ASSIGN_OR_RETURN(auto loaded, snapshot::load(data_dir, filename));
  return apply_snapshot(ctx, std::move(loaded), false);
}

// A missing or unreadable snapshot file fails the request: nothing would run as a job.
Status stored_snapshot_readable(const Arguments& args, Host& host) {
  VELMORA_ASSIGN_OR_RETURN(auto filename,
                           decode_argument<std::string>(args, "apply_stored_snapshot", "filename"));
  auto data_dir = host.data_dir();
  if (!data_dir) return fail("获取数据目录失败：" + data_dir.error(), data_dir.kind());
  VELMORA_RETURN_IF_ERROR(snapshot::load(*data_dir, filename));
  return ok_status();
}

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  table.add(define_command<>(
      "device_fields", Run::inline_call, {},
      "The fields of a device that a scan reports and a snapshot keeps, in the order the faces "
      "show them: scan and snapshot member, label, name, unit, kind and setting command",
      std::function(
          [](CallContext& /*ctx*/) -> CommandOutcome { return protocol::device_fields_json(); })));
  table.add(define_command<std::int32_t, std::int32_t, std::int32_t,
                           std::vector<snapshot::DeviceSnapshot>, CapturedArgument,
                           OptionalKey<std::string>, OptionalKey<bool>>(
      "save_snapshot", Run::inline_call,
      {"groupId", "matrixRows", "matrixCols", "devices", "captured", "name", "replace"},
      "Save a group's configuration as a snapshot file in the user's data directory; optional "
      "captured: the device-entry members measured on the devices, the only ones applied later "
      "(an entry's own captured list comes first); optional name: the file NAME.json (letters, "
      "digits, CJK, space, -, _, ., at most 64 characters), refused when it exists unless "
      "replace is true",
      std::function(save_snapshot)));
  table.add(define_command<std::string>("load_snapshot", Run::inline_call, {"filename"},
                                        "Read a snapshot file back by its name (a snapshot's "
                                        "name with or without .json)",
                                        std::function(load_snapshot)));
  table.add(define_command<>(
      "list_snapshots", Run::inline_call, {},
      "List the readable snapshot files, newest first: filename, groupId, timestamp, devices",
      std::function(list_snapshots)));
  table.add(define_command<std::string>(
      "import_snapshot", Run::inline_call, {"path"},
      "Read a snapshot file from any path with the rules and messages of load_snapshot",
      std::function(import_snapshot)));
  table.add(define_command<snapshot::SnapshotConfig, bool>(
      "apply_snapshot", Run::background, {"snapshot", "dryRun"},
      "Send each device of a snapshot its group, matrix and captured settings as "
      "single-parameter commands; answers per device ip, commands, unread (the commands whose "
      "value was never read from a device) and result; apply-progress per device; fails if any "
      "device failed; an optional jobId lets cancel_job stop it",
      std::function(apply_snapshot), events::kApplyProgress));
  Command stored = define_command<std::string>(
      "apply_stored_snapshot", Run::background, {"filename"},
      "Apply a snapshot file of the data directory by its name, as apply_snapshot does; refused "
      "before it starts when the file cannot be read",
      std::function(apply_stored_snapshot), events::kApplyProgress);
  stored.admit = stored_snapshot_readable;
  table.add(std::move(stored));
}

}  // namespace velmora
