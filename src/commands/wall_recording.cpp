/*
 * Wraps ten commands of the table so that a successful run with JSON arguments also updates the
 * stored wall record. note_wall_changes pairs each command name with a reading, and decorate runs
 * that reading after the command's own call. A reading looks at the arguments and the answer and
 * returns a function over walls::Record, or nothing when what it needs is absent. WallNotes then
 * runs that function inside a store update, cuts the record to its bound and reports problems
 * through the host. The wrapped commands share one WallNotes, whose mutex guards what has already
 * been told.
 */
#include "wall_recording.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <utility>

#include "commands/events.hpp"
#include "discovery/discovery.hpp"
#include "link/app_config.hpp"
#include "protocol/settings.hpp"
#include "transfer/upload_rules.hpp"
#include "walls/store.hpp"
#include "workflows/roster.hpp"

namespace velmora {

namespace {

using json::Node;
using Change = WallNotes::Change;

// Answers null for a non-object node, a missing member and a member that is not a string alike.
// The pointer leads into `object`, so a caller that keeps the text longer than the node must copy
// it.
const std::string* text_member(const Node& object, std::string_view name) {
  const Node* member = object.kind == Node::Kind::object ? object.find(name) : nullptr;
  return member != nullptr && member->kind == Node::Kind::string ? &member->string : nullptr;
}

// An empty result means absent or not a boolean, which keeps a stated false apart from no
// statement; after_apply depends on that difference.
std::optional<bool> bool_member(const Node& object, std::string_view name) {
  const Node* member = object.kind == Node::Kind::object ? object.find(name) : nullptr;
  if (member == nullptr || member->kind != Node::Kind::boolean) return std::nullopt;
  return member->boolean;
}

// Settings are recorded as floats, so true becomes 1.0 and false 0.0, while other kinds are left
// to json::as_f32 and its failure becomes an empty result.
std::optional<float> setting_value(const Node& node) {
  if (node.kind == Node::Kind::boolean) return node.boolean ? 1.0F : 0.0F;
  auto number = json::as_f32(node);
  return number ? std::optional(*number) : std::nullopt;
}

// One device message as the device reads it: a single setting, or a file deleted.
std::optional<Change> message_change(std::string ip, std::string_view text,
                                     const walls::Origin& origin) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const std::string* cmd = text_member(*parsed, "cmd");
  if (cmd == nullptr) return std::nullopt;
  // The command's name finds the setting, and the setting's key then names the member holding the
  // value. A message without a usable value yields no change, so the record keeps what it had.
  if (const protocol::Setting* setting = protocol::find_setting(*cmd)) {
    const Node* member = parsed->find(setting->key);
    const auto value = member != nullptr ? setting_value(*member) : std::nullopt;
    if (!value) return std::nullopt;
    return [ip = std::move(ip), field = setting->field, value = *value, origin](
               walls::Record& record) { walls::note_setting(record, ip, field, value, origin); };
  }
  if (*cmd == "DELETE_FILE") {
    const std::string* name = text_member(*parsed, "name");
    if (name == nullptr) return std::nullopt;
    // `name` points into `parsed`, which is gone once this function returns, so the closure takes
    // a copy of the text.
    return [ip = std::move(ip), name = *name](walls::Record& record) {
      walls::note_deleted(record, ip, name);
    };
  }
  return std::nullopt;
}

// The caller supplies `at`, so the listing carries the time the reply was read and not the later
// moment when the change runs inside the store update.
std::optional<Change> listing_change(std::string ip, std::string_view reply, std::string at) {
  auto listing = listing_of(reply, std::move(at));
  if (!listing) return std::nullopt;
  return [ip = std::move(ip), listing = std::move(*listing)](walls::Record& record) {
    walls::note_listing(record, ip, listing);
  };
}

// Zero stands both for an empty file and for one that stat cannot reach. The size is read when the
// note is made, after the command has returned.
std::uint64_t file_bytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// What each command's success says about the wall, from its arguments and its answer.
using Reading = std::function<std::optional<Change>(const Node& args, const json::Value& answer,
                                                    const CallContext& ctx)>;

// The change comes from the message in the arguments; the answer is not consulted, since decorate
// calls a reading only after success.
std::optional<Change> after_send(const Node& args, const json::Value&, const CallContext& ctx) {
  const std::string* ip = text_member(args, "ip");
  const std::string* cmd = text_member(args, "cmdJson");
  if (ip == nullptr || cmd == nullptr) return std::nullopt;
  return message_change(*ip, *cmd, origin_of(ctx, walls::Source::sent));
}

// The request has to be parsed as well as the reply, because only a LIST_FILES request makes the
// reply a file listing. Other queries change nothing in the record.
std::optional<Change> after_query(const Node& args, const json::Value& answer, const CallContext&) {
  const std::string* ip = text_member(args, "ip");
  const std::string* cmd = text_member(args, "cmdJson");
  const std::string* reply = answer.get_if<std::string>();
  if (ip == nullptr || cmd == nullptr || reply == nullptr) return std::nullopt;
  auto parsed = json::parse(*cmd);
  const std::string* name = parsed ? text_member(*parsed, "cmd") : nullptr;
  if (name == nullptr || *name != "LIST_FILES") return std::nullopt;
  return listing_change(*ip, *reply, walls::now_text());
}

std::optional<Change> after_broadcast(const Node& args, const json::Value&,
                                      const CallContext& ctx) {
  const std::string* cmd = text_member(args, "cmd");
  const std::string* prefix = text_member(args, "prefix");
  if (cmd == nullptr || prefix == nullptr) return std::nullopt;
  // note_cue receives no ip: a broadcast is kept by its command and prefix and not under a device.
  return [cmd = *cmd, prefix = *prefix, origin = origin_of(ctx, walls::Source::sent)](
             walls::Record& record) { walls::note_cue(record, cmd, prefix, origin); };
}

std::optional<Change> after_config(const Node& args, const json::Value&, const CallContext& ctx) {
  const std::string* ip = text_member(args, "ip");
  const Node* config = args.find("config");
  if (ip == nullptr || config == nullptr) return std::nullopt;
  auto decoded = link::decode_app_config(*config);
  if (!decoded) return std::nullopt;
  // The decoded config carries a value for the whole set of record fields, so every index from 0
  // to record_field_count - 1 is passed as set by this command.
  std::vector<std::size_t> every;
  for (std::size_t i = 0; i < protocol::record_field_count; ++i) every.push_back(i);
  return [ip = *ip, values = *decoded, every, origin = origin_of(ctx, walls::Source::config)](
             walls::Record& record) { walls::note_settings(record, ip, values, every, origin); };
}

// What a snapshot apply sent, device by device, from its answer.
std::optional<Change> applied_changes(const json::Value& answer, const CallContext& ctx) {
  const auto* devices = answer.get_if<json::Array>();
  if (devices == nullptr) return std::nullopt;
  std::vector<Change> changes;
  // Made once before the loop, so that all messages of one apply carry the same time and face.
  const walls::Origin origin = origin_of(ctx, walls::Source::snapshot);
  for (const json::Value& device : *devices) {
    const json::Value* ip = json::member(device, "ip");
    const json::Value* commands = json::member(device, "commands");
    // An entry without a text ip or without commands is passed over, and the devices after it are
    // still read.
    if (ip == nullptr || commands == nullptr || ip->get_if<std::string>() == nullptr) continue;
    if (const auto* sent = commands->get_if<json::Array>())
      for (const json::Value& message : *sent)
        if (const auto* text = message.get_if<std::string>())
          if (auto change = message_change(*ip->get_if<std::string>(), *text, origin))
            changes.push_back(std::move(*change));
  }
  // Bundles the messages into one change, so an apply costs one store update. They run in the
  // order sent: when two messages set the same field of a device, the later one is applied last.
  // An empty list still gives a change, one that alters nothing itself.
  return [changes = std::move(changes)](walls::Record& record) {
    for (const auto& change : changes) change(record);
  };
}

std::optional<Change> after_apply(const Node& args, const json::Value& answer,
                                  const CallContext& ctx) {
  // A missing dryRun counts as true, so arguments without it note nothing; only an explicit false
  // leads to the answer being read.
  if (bool_member(args, "dryRun").value_or(true)) return std::nullopt;
  return applied_changes(answer, ctx);
}

// A stored snapshot applied by its name (a show controller's cue) is never a dry run.
std::optional<Change> after_stored_apply(const Node&, const json::Value& answer,
                                         const CallContext& ctx) {
  return applied_changes(answer, ctx);
}

std::optional<Change> after_upload(const Node& args, const json::Value&, const CallContext& ctx) {
  const std::string* ip = text_member(args, "ip");
  const std::string* path = text_member(args, "filePath");
  if (ip == nullptr || path == nullptr) return std::nullopt;
  // The record files the upload under the name upload_file_name derives from the path, and without
  // such a name there is nothing to note.
  auto name = transfer::upload_file_name(*path);
  if (!name) return std::nullopt;
  const walls::Origin origin = origin_of(ctx, walls::Source::sent);
  // The last three values are the source video, row and column that after_distribute fills in; a
  // file sent by itself has none of them.
  walls::StoredFile file{*name, file_bytes(*path), origin.at, origin.face, *path, {}, 0, 0};
  return [ip = *ip, file = std::move(file)](walls::Record& record) {
    walls::note_stored(record, ip, file);
  };
}

// Depends on the member names tiles_json writes in workflow_commands.cpp. A distribution that ends
// in a failure has no tile array to read here, so its tiles are not noted.
std::optional<Change> after_distribute(const Node& args, const json::Value& answer,
                                       const CallContext& ctx) {
  const std::string* video = text_member(args, "inputPath");
  const auto* tiles = answer.get_if<json::Array>();
  if (video == nullptr || tiles == nullptr) return std::nullopt;
  const walls::Origin origin = origin_of(ctx, walls::Source::sent);
  std::vector<std::pair<std::string, walls::StoredFile>> stored;
  for (const json::Value& tile : *tiles) {
    auto text = [&](std::string_view name) {
      const json::Value* v = json::member(tile, name);
      const std::string* s = v != nullptr ? v->get_if<std::string>() : nullptr;
      return s != nullptr ? *s : std::string();
    };
    // A JSON integer may be held signed or unsigned, so both forms are tried. A missing member or
    // another kind gives 0, just as `text` gives an empty string.
    auto number = [&](std::string_view name) -> std::int64_t {
      const json::Value* v = json::member(tile, name);
      if (v == nullptr) return 0;
      if (const auto* i = v->get_if<std::int64_t>()) return *i;
      if (const auto* u = v->get_if<std::uint64_t>()) return static_cast<std::int64_t>(*u);
      return 0;
    };
    walls::StoredFile file{text("file"),
                           static_cast<std::uint64_t>(number("bytes")),
                           origin.at,
                           origin.face,
                           text("path"),
                           *video,
                           static_cast<std::int32_t>(number("row")),
                           static_cast<std::int32_t>(number("col"))};
    stored.emplace_back(text("ip"), std::move(file));
  }
  return [stored = std::move(stored)](walls::Record& record) {
    for (const auto& [ip, file] : stored) walls::note_stored(record, ip, file);
  };
}

std::optional<Change> after_scan(const Node&, const json::Value& answer, const CallContext&) {
  const auto* devices = answer.get_if<json::Array>();
  if (devices == nullptr) return std::nullopt;
  std::vector<discovery::DeviceInfo> found;
  for (const json::Value& device : *devices) {
    // A device that does not decode is left out without discarding the rest of the scan. An empty
    // answer still notes a scan that saw nobody.
    auto decoded = discovery::decode_device(json::node_from(device));
    if (decoded) found.push_back(*std::move(decoded));
  }
  auto seen = seen_of(found);
  return [seen = std::move(seen), at = walls::now_text()](walls::Record& record) {
    walls::note_scan(record, seen, at);
  };
}

// A watch's scan that scanned itself: the devices that answered it are the roster's that
// missed no scan. One handed a scan notes nothing: that scan was noted where it was made.
std::optional<Change> after_watch_scan(const Node& args, const json::Value& answer,
                                       const CallContext&) {
  if (args.find("devices") != nullptr) return std::nullopt;
  const json::Value* roster = json::member(answer, "roster");
  if (roster == nullptr) return std::nullopt;
  auto kept = workflows::roster_from_json(json::node_from(*roster));
  if (!kept) return std::nullopt;
  std::vector<discovery::DeviceInfo> found;
  for (const workflows::RosterEntry& entry : kept->entries())
    if (entry.missed_scans == 0) found.push_back(entry.device);
  return [seen = seen_of(found), at = walls::now_text()](walls::Record& record) {
    walls::note_scan(record, seen, at);
  };
}

void decorate(CommandTable& table, std::string_view name, Reading reading,
              const std::shared_ptr<WallNotes>& notes) {
  Command* command = table.find(name);
  if (command == nullptr) return;
  // The original call is moved into `inner` before the new one is assigned, so the wrapper owns
  // it. Capturing `notes` by value keeps the WallNotes alive as long as the command. Decorating
  // the same name twice would note each run twice.
  command->call = [inner = std::move(command->call), reading = std::move(reading), notes](
                      const Arguments& args, CallContext& ctx) -> CommandOutcome {
    CommandOutcome outcome = inner(args, ctx);
    // The command has already run here. A failure, or arguments not held as a JSON node, goes back
    // untouched before any reading is tried.
    if (!outcome || !std::holds_alternative<Node>(args)) return outcome;
    if (auto change = reading(std::get<Node>(args), *outcome, ctx)) notes->note(ctx, *change);
    return outcome;
  };
}

}  // namespace

std::vector<walls::Seen> seen_of(const std::vector<discovery::DeviceInfo>& devices) {
  std::vector<walls::Seen> seen;
  seen.reserve(devices.size());
  for (const auto& d : devices)
    seen.push_back({d.ip, d.group, d.row, d.col, d.isMaster, d.blendPct, d.gamma});
  return seen;
}

// An empty array gives a listing with no files, which differs from nothing: the first says the
// device holds no files, the second that the reply was not a list.
std::optional<walls::Listing> listing_of(std::string_view reply, std::string at) {
  auto parsed = json::parse(reply);
  if (!parsed || parsed->kind != Node::Kind::array) return std::nullopt;
  walls::Listing listing;
  listing.at = std::move(at);
  for (const Node& entry : parsed->items) {
    const std::string* name = text_member(entry, "name");
    if (name == nullptr) continue;
    // The size starts unknown and stays so when it is missing, negative or not an integer. An
    // entry with size 0 is kept as 0 bytes, one with size -1 as a name without a size.
    walls::ListedFile file{*name, std::nullopt};
    if (const Node* size = entry.find("size")) {
      if (size->kind == Node::Kind::integer && size->integer >= 0)
        file.bytes = static_cast<std::uint64_t>(size->integer);
      else if (size->kind == Node::Kind::unsigned_integer)
        file.bytes = size->unsigned_integer;
    }
    listing.files.push_back(std::move(file));
  }
  return listing;
}

// Reads the clock on each call, so a caller noting several things as one event should make a
// single origin and reuse it.
walls::Origin origin_of(const CallContext& ctx, walls::Source source) {
  return {source, walls::now_text(), std::string(face_name(ctx.face))};
}

Outcome<walls::Record> WallNotes::note_and_read(CallContext& ctx, const Change& change) {
  auto data_dir = ctx.host.data_dir();
  // Every write keeps the record to the roster's bound; a record an older build let grow past it
  // is cut on its next write, by the same rule.
  std::size_t forgotten = 0;
  // The change runs before the cut, so devices it adds count towards the bound in the same write.
  auto bounded = [&](walls::Record& record) {
    change(record);
    forgotten = walls::forget_beyond(record, workflows::kRosterBound);
  };
  Outcome<walls::Record> written =
      data_dir ? walls::Store(*data_dir).update(bounded)
               : Outcome<walls::Record>(
                     fail("墙面记录未更新，数据目录未知：" + data_dir.error(), FailureKind::io));
  if (written)
    cleared();
  else
    report(ctx.host, written.error());
  // The count alone is not enough: `bounded` may have dropped devices in an update whose write
  // then failed, and those are still in the stored record.
  if (written && forgotten > 0) report_full(ctx.host);
  return written;
}

void WallNotes::note(CallContext& ctx, const Change& change) {
  (void)note_and_read(ctx, change);
}

void WallNotes::report(Host& host, const std::string& problem) {
  {
    std::lock_guard lock(mutex_);
    // Only the last problem is remembered. The same text again stays silent, while a different one
    // is told at once. The host is called after the lock is released, so a slow listener does not
    // hold up other commands' notes.
    if (reported_ == problem) return;
    reported_ = problem;
  }
  // The face's own log (standard error for the command line and the service) and its listeners
  // (the window's page log, the service's event stream).
  host.report(problem);
  host.emit(events::kWallRecordProblem, json::Object{{"message", problem}});
}

void WallNotes::report_full(Host& host) {
  {
    std::lock_guard lock(mutex_);
    // Unlike reported_, this flag is not reset by cleared(), so the notice comes once in the life
    // of this object.
    if (said_full_) return;
    said_full_ = true;
  }
  const std::string notice = "墙面记录已满（" + std::to_string(workflows::kRosterBound) +
                             " 台设备）：只回应过扫描的设备中最久未见的被遗忘以腾出位置；"
                             "本控制台发送过设置、文件或位置的设备始终保留";
  host.report(notice);
  host.emit(events::kWallRecordProblem, json::Object{{"message", notice}});
}

void WallNotes::cleared() {
  std::lock_guard lock(mutex_);
  reported_.clear();
}

// The names must match those in the table: decorate returns quietly for an unknown one, so a
// renamed command would go on working but no longer be noted.
void note_wall_changes(CommandTable& table, const std::shared_ptr<WallNotes>& notes) {
  decorate(table, "send_tcp_command", after_send, notes);
  decorate(table, "send_tcp_query", after_query, notes);
  decorate(table, "broadcast_global_command", after_broadcast, notes);
  decorate(table, "send_device_config", after_config, notes);
  decorate(table, "apply_snapshot", after_apply, notes);
  decorate(table, "apply_stored_snapshot", after_stored_apply, notes);
  decorate(table, "send_file_to_device", after_upload, notes);
  decorate(table, "distribute_video", after_distribute, notes);
  decorate(table, "scan_devices", after_scan, notes);
  decorate(table, "watch_scan", after_watch_scan, notes);
}

}  // namespace velmora
