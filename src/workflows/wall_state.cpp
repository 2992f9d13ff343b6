#include "workflows/wall_state.hpp"

#include "workflows/roster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "link/app_config.hpp"
#include "link/broadcast.hpp"
#include "workflows/snapshots.hpp"

namespace velmora::workflows {

namespace {

using walls::Device;
using walls::Record;

constexpr std::array<std::string_view, protocol::record_field_count> kLabels{
    "矩阵行数", "矩阵列数", "所在行", "所在列", "融合带宽", "羽化",     "红区显示", "红色增益",
    "绿色增益", "蓝色增益", "亮度",   "伽马",   "组号",     "播放模式", "启动模式", "自动播放"};

constexpr std::array<std::string_view, 8> kIssueOrder{
    kIssueEmpty, kIssueConflict,    kIssueOffline,   kIssueReplaced,
    kIssueDrift, kIssueMissingTile, kIssueMissedCue, kIssueUnknown};

bool same(float intended, float observed) {
  return std::fabs(intended - observed) <= 1e-4F * std::max(1.0F, std::fabs(intended));
}

std::string value_text(const json::Value& value) {
  return json::write_compact(value);
}

// Every device recorded at the place, the one there longest (its owner) first.
std::vector<const Device*> at_place(const Record& record, std::int32_t group, std::int32_t row,
                                    std::int32_t col) {
  std::vector<const Device*> found;
  for (const Device& device : record.devices)
    if (device.placed() && device.group() == group && device.row() == row && device.col() == col)
      found.push_back(&device);
  std::stable_sort(found.begin(), found.end(),
                   [](const Device* a, const Device* b) { return a->placed_at < b->placed_at; });
  return found;
}

bool online(const Device& device) {
  return device.last_scan && device.last_scan->missed < kMissedScansOffline;
}

void judge_settings(const Device& device, CellStatus& cell) {
  for (std::size_t i = 0; i < protocol::record_field_count; ++i)
    if (!device.known(i)) cell.unknown.push_back(i);
  if (!device.last_scan) return;
  for (std::size_t field : walls::kScannedFields) {
    const auto& origin = device.origins[field];
    if (!origin || origin->source == walls::Source::scan) continue;
    const float observed = walls::seen_value(device.last_scan->device, field);
    float intended = 0;
    protocol::visit_field<float>(
        device.values, field, [&](const auto& member) { intended = static_cast<float>(member); });
    if (same(intended, observed)) continue;
    walls::Settings seen = device.values;
    protocol::visit_field<float>(seen, field, [&](auto& member) {
      member = static_cast<std::remove_reference_t<decltype(member)>>(observed);
    });
    cell.drift.push_back(
        {field, walls::field_value(device.values, field), walls::field_value(seen, field)});
  }
}

void judge_content(const Device& shown, const Device* owner, bool files_asked, CellStatus& cell) {
  const walls::StoredFile* tile = shown.tile();
  if (tile == nullptr && owner != nullptr) tile = owner->tile();
  if (tile == nullptr) return;
  cell.content.expected = tile->name;
  if (!files_asked || !shown.listed) return;
  const auto& files = shown.listed->files;
  auto listed = std::find_if(files.begin(), files.end(),
                             [&](const walls::ListedFile& f) { return f.name == tile->name; });
  cell.content.present = listed != files.end();
  if (listed != files.end())
    cell.content.size_matches = listed->bytes.has_value() && *listed->bytes == tile->bytes;
}

std::string cell_text(const CellStatus& cell, std::size_t claimants) {
  if (cell.issues.empty()) return "就绪";
  const std::string_view first = cell.issues.front();
  if (first == kIssueEmpty) return "空位";
  if (first == kIssueConflict) return "冲突：" + std::to_string(claimants) + " 台设备";
  if (first == kIssueOffline) return "离线";
  if (first == kIssueReplaced) return "已更换：原 " + *cell.replaces;
  if (first == kIssueDrift) {
    std::string text = "偏差：";
    for (std::size_t i = 0; i < cell.drift.size(); ++i)
      text += (i == 0 ? "" : "，") + std::string(kLabels[cell.drift[i].field]) + " " +
              value_text(cell.drift[i].intended) + "→" + value_text(cell.drift[i].observed);
    return text;
  }
  if (first == kIssueMissingTile)
    return cell.content.present == false ? "缺少切片" : "切片大小不符";
  if (first == kIssueMissedCue) return "错过指令 " + cell.missed_cue->cmd;
  std::string text = "未读取：";
  for (std::size_t i = 0; i < cell.unknown.size() && i < 2; ++i)
    text += (i == 0 ? "" : "、") + std::string(kLabels[cell.unknown[i]]);
  return cell.unknown.size() > 2 ? text + "…" : text;
}

std::string problem_text(const CellStatus& cell) {
  return workflows::position_text(cell.row, cell.col) + " " + cell.text;
}

json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

json::Value nullable(const std::optional<bool>& flag) {
  return flag ? json::Value(*flag) : json::Value();
}

json::Value cue_json(const std::optional<walls::Cue>& cue) {
  if (!cue) return nullptr;
  return json::Record{
      {"cmd", cue->cmd}, {"prefix", cue->prefix}, {"at", cue->at}, {"face", cue->face}};
}

std::string clock_text(std::string_view at) {
  // "2027-01-03T20:01:05Z" -> "20:01"
  return at.size() >= 16 ? std::string(at.substr(11, 5)) : std::string(at);
}

std::string_view face_text(std::string_view face) {
  if (face == "window") return "窗口";
  if (face == "cli") return "命令行";
  if (face == "http") return "HTTP";
  if (face == "osc") return "OSC";
  return face;
}

std::string origin_text(const walls::Origin& origin) {
  if (origin.source == walls::Source::scan) return "扫描读取 " + clock_text(origin.at);
  std::string how = "由" + std::string(face_text(origin.face));
  how += origin.source == walls::Source::snapshot ? "应用快照"
         : origin.source == walls::Source::config ? "推送配置"
                                                  : "发送";
  return clock_text(origin.at) + " " + how;
}

std::string message_for(const Device& device, std::size_t field) {
  const protocol::Setting* setting = protocol::setting_for_field(field);
  if (setting == nullptr) return {};
  std::string value;
  protocol::visit_field<float>(device.values, field,
                               [&](const auto& member) { value = number_text(member); });
  return setting_message(setting->command, setting->key, value);
}

void add_settings(const Device& device, const std::vector<std::size_t>& fields,
                  bool whole_when_known, RestoreStep& step) {
  if (whole_when_known && device.all_known()) {
    step.messages.push_back(link::set_config_text(device.values));
    return;
  }
  for (std::size_t field : fields) {
    if (!device.known(field)) continue;
    std::string message = message_for(device, field);
    if (!message.empty()) step.messages.push_back(std::move(message));
  }
}

}  // namespace

std::string_view field_label(std::size_t field) {
  return kLabels[field];
}

bool CellStatus::ready() const {
  return std::all_of(issues.begin(), issues.end(),
                     [](std::string_view issue) { return issue == kIssueUnknown; });
}

WallStatus wall_status(const Record& record, std::int32_t group, bool files_asked) {
  WallStatus status;
  status.group = group;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  for (const Device& device : record.devices)
    if (device.placed() && device.group() == group) {
      rows = std::max(rows, device.row());
      cols = std::max(cols, device.col());
    }
  // A place far off (a mistyped row) lists only the claimed places, as the wall map does.
  const bool full = static_cast<std::int64_t>(rows) * cols <= kWallLayoutCells;
  std::vector<std::pair<std::int32_t, std::int32_t>> places;
  if (full) {
    for (std::int32_t r = 1; r <= rows; ++r)
      for (std::int32_t c = 1; c <= cols; ++c) places.emplace_back(r, c);
  } else {
    for (const Device& device : record.devices)
      if (device.placed() && device.group() == group)
        places.emplace_back(device.row(), device.col());
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
  }
  const auto cue = record.cues.find(group);
  for (const auto& [row, col] : places) {
    CellStatus cell;
    cell.row = row;
    cell.col = col;
    const auto claimants = at_place(record, group, row, col);
    std::vector<const Device*> answering;
    for (const Device* device : claimants)
      if (online(*device)) answering.push_back(device);
    const Device* owner = claimants.empty() ? nullptr : claimants.front();
    const Device* shown = answering.size() == 1 ? answering.front() : owner;
    std::vector<std::string_view> found;
    if (claimants.empty()) found.push_back(kIssueEmpty);
    if (answering.size() > 1) found.push_back(kIssueConflict);
    if (owner != nullptr && answering.empty()) found.push_back(kIssueOffline);
    if (shown != nullptr) {
      cell.ip = shown->ip;
      cell.online = online(*shown);
      if (answering.size() == 1 && shown != owner) {
        cell.replaces = owner->ip;
        found.push_back(kIssueReplaced);
      }
      if (cell.online) judge_settings(*shown, cell);
      if (!cell.drift.empty()) found.push_back(kIssueDrift);
      judge_content(*shown, owner, files_asked && cell.online, cell);
      if (cell.content.present == false || cell.content.size_matches == false)
        found.push_back(kIssueMissingTile);
      if (cue != record.cues.end()) {
        const auto& answered = cue->second.answered;
        if (std::find(answered.begin(), answered.end(), shown->ip) == answered.end()) {
          cell.missed_cue = cue->second;
          found.push_back(kIssueMissedCue);
        }
      }
      if (!cell.unknown.empty()) found.push_back(kIssueUnknown);
    }
    if (answering.size() > 1) cell.online = true;
    for (std::string_view issue : kIssueOrder)
      if (std::find(found.begin(), found.end(), issue) != found.end()) cell.issues.push_back(issue);
    cell.text = cell_text(cell, answering.size());
    if (!cell.ready()) status.problems.push_back(problem_text(cell));
    status.cells.push_back(std::move(cell));
  }
  if (status.cells.empty()) status.problems.push_back("记录中没有组 " + std::to_string(group));
  status.ready = status.problems.empty();
  status.summary = status.ready ? "组 " + std::to_string(group) + " 就绪"
                                : "组 " + std::to_string(group) + "：" +
                                      std::to_string(status.problems.size()) + " 项问题";
  return status;
}

json::Value to_json(const WallStatus& status) {
  json::Array cells;
  for (const CellStatus& cell : status.cells) {
    json::Array drift;
    for (const Drift& d : cell.drift)
      drift.push_back(json::Record{{"field", protocol::record_fields<float>[d.field].name},
                                   {"intended", d.intended},
                                   {"observed", d.observed}});
    json::Array unknown;
    for (std::size_t field : cell.unknown)
      unknown.emplace_back(protocol::record_fields<float>[field].name);
    json::Array issues;
    for (std::string_view issue : cell.issues) issues.emplace_back(issue);
    cells.push_back(json::Record{
        {"row", cell.row},
        {"col", cell.col},
        {"ip", nullable(cell.ip)},
        {"online", cell.online},
        {"drift", std::move(drift)},
        {"unknown", std::move(unknown)},
        {"content", json::Record{{"expected", nullable(cell.content.expected)},
                                 {"present", nullable(cell.content.present)},
                                 {"sizeMatches", nullable(cell.content.size_matches)}}},
        {"missedCue", cue_json(cell.missed_cue)},
        {"replaces", nullable(cell.replaces)},
        {"issues", std::move(issues)},
        {"text", cell.text}});
  }
  json::Array problems(status.problems.begin(), status.problems.end());
  return json::Record{{"group", status.group},
                      {"ready", status.ready},
                      {"problems", std::move(problems)},
                      {"summary", status.summary},
                      {"cells", std::move(cells)}};
}

json::Value device_record_json(const Device& device) {
  json::Object settings;
  for (std::size_t i = 0; i < protocol::record_field_count; ++i) {
    const auto& origin = device.origins[i];
    if (!origin) continue;
    settings.emplace(
        std::string(protocol::record_fields<float>[i].name),
        json::Record{{"value", walls::field_value(device.values, i)},
                     {"source", walls::source_name(origin->source)},
                     {"at", origin->at},
                     {"face", origin->face.empty() ? json::Value() : json::Value(origin->face)},
                     {"origin", origin_text(*origin)}});
  }
  json::Array stored;
  for (const auto& file : device.stored) {
    json::Record entry{
        {"name", file.name}, {"bytes", file.bytes}, {"at", file.at}, {"face", file.face}};
    if (file.tile()) {
      entry.push_back({"source", file.source});
      entry.push_back({"row", file.row});
      entry.push_back({"col", file.col});
    }
    stored.emplace_back(std::move(entry));
  }
  json::Value listed;
  if (device.listed) {
    json::Array files;
    for (const auto& file : device.listed->files)
      files.push_back(json::Record{
          {"name", file.name}, {"size", file.bytes ? json::Value(*file.bytes) : json::Value()}});
    listed = json::Record{{"files", std::move(files)}, {"at", device.listed->at}};
  }
  json::Value last_scan;
  if (device.last_scan) {
    last_scan = json::Record{{"at", device.last_scan->at},
                             {"online", online(device)},
                             {"device", walls::seen_json(device.last_scan->device)}};
  }
  auto placed = [&](std::int32_t value) {
    return device.placed() ? json::Value(value) : json::Value();
  };
  return json::Record{
      {"ip", device.ip},
      {"group", placed(device.group())},
      {"row", placed(device.row())},
      {"col", placed(device.col())},
      {"settings", std::move(settings)},
      {"content", json::Record{{"stored", std::move(stored)}, {"listed", std::move(listed)}}},
      {"lastScan", std::move(last_scan)}};
}

std::vector<RestoreStep> restore_plan(const Record& record, const WallStatus& status,
                                      const RestoreOptions& options, const FileCheck& exists) {
  std::vector<RestoreStep> steps;
  for (const CellStatus& cell : status.cells) {
    const bool conflict =
        std::find(cell.issues.begin(), cell.issues.end(), kIssueConflict) != cell.issues.end();
    if (!cell.online || !cell.ip || conflict) continue;
    const Device* device = record.find(*cell.ip);
    if (device == nullptr) continue;
    RestoreStep step;
    step.ip = *cell.ip;
    step.row = cell.row;
    step.col = cell.col;
    const Device* source = device;
    if (options.adopt && cell.replaces) {
      source = record.find(*cell.replaces);
      if (source == nullptr) continue;
      step.adopted_from = *cell.replaces;
    }
    if (step.adopted_from || options.all) {
      std::vector<std::size_t> every;
      for (std::size_t i = 0; i < protocol::record_field_count; ++i) every.push_back(i);
      add_settings(*source, every, true, step);
    } else if (!cell.drift.empty()) {
      std::vector<std::size_t> drifted;
      for (const Drift& d : cell.drift) drifted.push_back(d.field);
      add_settings(*source, drifted, false, step);
    }
    if (options.content) {
      const walls::StoredFile* tile = source->tile();
      const bool wanted = step.adopted_from
                              ? cell.content.present != true || cell.content.size_matches != true
                              : cell.content.present == false || cell.content.size_matches == false;
      if (tile != nullptr && wanted && !tile->path.empty() && exists(tile->path, tile->bytes))
        step.uploads.push_back({tile->name, tile->bytes, tile->path});
    }
    if (options.cue && cell.missed_cue)
      step.cue = link::global_command_datagram(cell.missed_cue->cmd, cell.missed_cue->prefix);
    if (!step.empty() || step.adopted_from) steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<RestoreResult> run_restore(const std::vector<RestoreStep>& steps, bool dry_run,
                                       const RestoreSenders& send, const RestoreProgress& progress,
                                       std::stop_token stop) {
  std::vector<RestoreResult> results;
  for (const RestoreStep& step : steps) {
    RestoreResult result{step,
                         step.empty() ? "nothing"
                         : dry_run    ? "would_send"
                                      : "sent",
                         {},
                         FailureKind::internal};
    auto failed = [&](const Failure& failure) {
      result.result = "failed";
      result.error = failure.message;
      result.kind = failure.kind;
    };
    if (stop.stop_requested()) {
      failed(fail("恢复已取消", FailureKind::cancelled));
    } else if (!dry_run) {
      for (const auto& message : step.messages)
        if (Status sent = send.message(step.ip, message); !sent) {
          failed(sent.failure());
          break;
        }
      if (result.error.empty())
        for (const auto& upload : step.uploads)
          if (Status sent = send.upload(step.ip, upload.path); !sent) {
            failed(sent.failure());
            break;
          }
      if (result.error.empty() && step.cue)
        if (Status sent = send.datagram(step.ip, *step.cue); !sent) failed(sent.failure());
    }
    results.push_back(std::move(result));
    if (progress) progress(results.back(), results.size(), steps.size());
  }
  return results;
}

void note_restored(Record& record, std::int32_t group, const std::vector<RestoreResult>& results,
                   const walls::Origin& origin) {
  for (const RestoreResult& result : results) {
    if (result.result != "sent") continue;
    const RestoreStep& step = result.step;
    if (step.adopted_from) walls::adopt(record, *step.adopted_from, step.ip);
    if (const Device* device = record.find(step.ip))
      for (const auto& upload : step.uploads) {
        const walls::StoredFile* tile = device->tile();
        walls::StoredFile file =
            tile != nullptr && tile->name == upload.name
                ? *tile
                : walls::StoredFile{upload.name, upload.bytes, {},       {},
                                    upload.path, {},           step.row, step.col};
        file.at = origin.at;
        file.face = origin.face;
        walls::note_stored(record, step.ip, std::move(file));
      }
    if (step.cue) walls::note_cue_delivered(record, group, step.ip);
  }
}

json::Value restore_json(std::int32_t group, bool dry_run,
                         const std::vector<RestoreResult>& results) {
  json::Array devices;
  std::size_t busy = 0;
  for (const RestoreResult& r : results) {
    json::Array messages;
    for (const auto& message : r.step.messages) {
      auto parsed = json::parse(message);
      messages.push_back(parsed ? json::to_value(*parsed) : json::Value(message));
    }
    json::Array uploads;
    for (const auto& upload : r.step.uploads)
      uploads.push_back(json::Record{{"name", upload.name}, {"bytes", upload.bytes}});
    json::Value cue;
    if (r.step.cue) {
      auto parsed = json::parse(*r.step.cue);
      cue = parsed ? json::to_value(*parsed) : json::Value(*r.step.cue);
    }
    json::Record entry{{"ip", r.step.ip},
                       {"row", r.step.row},
                       {"col", r.step.col},
                       {"adopted", r.step.adopted_from.has_value()},
                       {"messages", std::move(messages)},
                       {"uploads", std::move(uploads)},
                       {"cue", std::move(cue)},
                       {"result", r.result}};
    if (!r.error.empty()) entry.push_back({"error", r.error});
    devices.emplace_back(std::move(entry));
    if (r.result != "nothing") ++busy;
  }
  std::string summary =
      busy == 0 ? "组 " + std::to_string(group) + "：无需恢复"
      : dry_run
          ? "组 " + std::to_string(group) + "：将恢复 " + std::to_string(busy) + " 台设备（未发送）"
          : "组 " + std::to_string(group) + "：已恢复 " + std::to_string(busy) + " 台设备";
  return json::Record{{"group", group},
                      {"dryRun", dry_run},
                      {"devices", std::move(devices)},
                      {"summary", std::move(summary)}};
}

Status restore_outcome(const std::vector<RestoreResult>& results) {
  std::string failed;
  std::size_t failures = 0;
  std::size_t done = 0;
  bool cancelled = false;
  for (const RestoreResult& r : results) {
    if (r.result != "failed") {
      done += r.result == "sent" ? 1 : 0;
      continue;
    }
    cancelled = cancelled || r.kind == FailureKind::cancelled;
    failed += (failures++ == 0 ? "" : "；") + r.step.ip + "：" + r.error;
  }
  if (failures == 0) return ok_status();
  const FailureKind kind = cancelled ? FailureKind::cancelled : FailureKind::partial;
  return fail("墙面恢复失败：" + std::to_string(failures) + "/" + std::to_string(results.size()) +
                  " 台设备失败（" + failed + "），" + std::to_string(done) + " 台已恢复",
              kind);
}

}  // namespace velmora::workflows
