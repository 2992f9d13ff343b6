// SPDX-License-Identifier: MIT
// The wall record's commands: the groups it holds, a group's status, one device's record, a
// fresh record on the operator's word, and putting a group back as the record says it should be.
// Every other command's notes are added here too (wall_recording.hpp).

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "commands/events.hpp"
#include "commands/registry.hpp"
#include "discovery/discovery.hpp"
#include "link/broadcast.hpp"
#include "link/tcp_link.hpp"
#include "transfer/upload.hpp"
#include "wall_recording.hpp"
#include "walls/store.hpp"
#include "workflows/wall_state.hpp"

namespace velmora {

// The alias Devices below names this same vector type, so this specialization also decodes the
// scans handed to wall_status and restore_wall.
template <>
struct ArgDecoder<std::vector<discovery::DeviceInfo>> {
  static Outcome<std::vector<discovery::DeviceInfo>> decode(const json::Node& node) {
    return json::decode_array(node, discovery::decode_device);
  }
  static json::Value schema() { return json::Object{{"type", "array"}}; }
};

namespace {

using Devices = std::vector<discovery::DeviceInfo>;

// Opens a store on the directory the host names at the time of the call, and keeps the host's
// failure kind under the added prefix.
Outcome<walls::Store> store_of(const CallContext& ctx) {
  auto data_dir = ctx.host.data_dir();
  if (!data_dir) return fail("获取数据目录失败：" + data_dir.error(), data_dir.kind());
  return walls::Store(*data_dir);
}

// The record with the scan noted: a scan of the command's own is kept in the file; one the
// caller hands in only counts for this answer (it may have been noted already).
Outcome<walls::Record> record_with_scan(CallContext& ctx, WallNotes& notes,
                                        const std::optional<Devices>& given) {
  VELMORA_ASSIGN_OR_RETURN(auto store, store_of(ctx));
  // Read before any scan, so an unreadable record fails the command without waiting for the
  // network. This copy is also the fallback if the scan cannot be written.
  VELMORA_ASSIGN_OR_RETURN(walls::Record record, store.read());
  if (given) {
    walls::note_scan(record, seen_of(*given), walls::now_text());
    return record;
  }
  VELMORA_ASSIGN_OR_RETURN(auto found, discovery::scan());
  // Captures the devices and one timestamp by value. The change may be applied twice, to the
  // stored record and to the local copy, and both must carry the same time.
  auto change = [seen = seen_of(found.devices), at = walls::now_text()](walls::Record& r) {
    walls::note_scan(r, seen, at);
  };
  auto written = notes.note_and_read(ctx, change);
  // When noting succeeds, the record that comes back is the answer. When it fails, the error is
  // dropped and the scan is applied to the copy read earlier, so the command still answers from
  // fresh data.
  if (written) return written;
  change(record);
  return record;
}

// Devices asked for their file list at once: a wall answers in a few round trips, and a
// device that does not answer delays only its own share.
constexpr std::size_t kListingsAtOnce = 4;

// Reads the file list of each device of the group that answered the latest scan, and notes it.
void ask_files(CallContext& ctx, WallNotes& notes, walls::Record& record, std::int32_t group) {
  // Copies of the addresses, fixed before any thread starts; the index into this list also picks
  // the slot in listings.
  std::vector<std::string> addresses;
  // placed() is tested before group(), and last_scan before its missed count. A device that missed
  // even one scan since it last answered is not asked.
  for (const walls::Device& device : record.devices)
    if (device.placed() && device.group() == group && device.last_scan &&
        device.last_scan->missed == 0)
      addresses.push_back(device.ip);
  // One slot per address, made up front. Each call of ask writes only its own slot and the vector
  // is not resized while threads run, so no lock is needed.
  std::vector<std::optional<walls::Listing>> listings(addresses.size());
  auto ask = [&](std::size_t i) {
    auto reply = link::send_query(addresses[i], R"({"cmd":"LIST_FILES"})");
    // A device that fails to answer leaves its slot empty, and nothing is noted for it below.
    if (reply) listings[i] = listing_of(*reply, walls::now_text());
  };
  // Works in batches: ten addresses are asked as 0 to 3, 4 to 7, then 8 and 9. A batch ends when
  // its slowest device is done.
  for (std::size_t first = 0; first < addresses.size(); first += kListingsAtOnce) {
    const std::size_t end = std::min(addresses.size(), first + kListingsAtOnce);
    std::vector<std::thread> workers;
    // Starts at first + 1 because the calling thread takes the batch's first address itself, so a
    // batch needs at most three extra threads.
    for (std::size_t i = first + 1; i < end; ++i) {
      // i is captured by value, since the loop changes it while the thread runs; ask is shared by
      // reference and outlives the joins.
      auto started = start_system_thread([&ask, i] { ask(i); });
      if (started)
        workers.push_back(std::move(*started));
      else
        ask(i);  // no thread to spare: this one waits its turn here
    }
    ask(first);
    // Joining here keeps the limit for the next batch and makes sure no thread still uses listings
    // or addresses when they are read or destroyed.
    for (auto& worker : workers) worker.join();
  }
  // Refers to local variables, so it must not be kept and run after this function returns.
  auto change = [&](walls::Record& r) {
    for (std::size_t i = 0; i < addresses.size(); ++i)
      if (listings[i]) walls::note_listing(r, addresses[i], *listings[i]);
  };
  // Applied twice on purpose: here for the answer being prepared, and through notes for the stored
  // record. The caller's record has the listings whatever becomes of the write.
  change(record);
  notes.note(ctx, change);
}

// Answers from the stored record alone; no scan is made.
CommandOutcome wall_groups(CallContext& ctx) {
  VELMORA_ASSIGN_OR_RETURN(auto store, store_of(ctx));
  VELMORA_ASSIGN_OR_RETURN(walls::Record record, store.read());
  json::Array groups;
  for (std::int32_t group : record.groups()) groups.emplace_back(group);
  return json::Value(std::move(groups));
}

CommandOutcome wall_status(CallContext& ctx, WallNotes& notes, std::int32_t group,
                           OptionalKey<Devices> devices, OptionalKey<bool> files) {
  // The record is a local copy that ask_files then updates in place, so the file lists must be
  // fetched before the status is computed.
  VELMORA_ASSIGN_OR_RETURN(walls::Record record, record_with_scan(ctx, notes, devices.value));
  const bool asked = files.value.value_or(false);
  if (asked) ask_files(ctx, notes, record, group);
  // asked is passed along so that the status can tell whether file lists were requested for this
  // answer.
  return workflows::to_json(workflows::wall_status(record, group, asked));
}

CommandOutcome wall_record(CallContext& ctx, std::string ip) {
  VELMORA_ASSIGN_OR_RETURN(auto store, store_of(ctx));
  VELMORA_ASSIGN_OR_RETURN(walls::Record record, store.read());
  // The pointer leads into record, which therefore has to live until the JSON is built. An unknown
  // device is a not_found failure, not an empty answer.
  const walls::Device* device = record.find(ip);
  if (device == nullptr) return fail("墙面记录中没有设备：" + ip, FailureKind::not_found);
  return workflows::device_record_json(*device);
}

// What the record knows of one device's settings as a configuration record to edit and push.
CommandOutcome wall_config(CallContext& ctx, std::string ip) {
  VELMORA_ASSIGN_OR_RETURN(auto store, store_of(ctx));
  VELMORA_ASSIGN_OR_RETURN(walls::Record record, store.read());
  const walls::Device* device = record.find(ip);
  if (device == nullptr) return fail("墙面记录中没有设备：" + ip, FailureKind::not_found);
  // One flag per record field, at the same index as in device->values. commented_record gets both,
  // so it can tell a recorded value from one the console does not know.
  std::array<bool, protocol::record_field_count> known{};
  for (std::size_t i = 0; i < known.size(); ++i) known[i] = device->known(i);
  return json::Value(protocol::commented_record(
      device->values,
      "What this console knows of " + ip + "'s settings, as a record for\n`velmoractl config " +
          ip + " FILE`. Lines starting with // are left out.",
      known));
}

// "kept" is the path of the old file, or null when the store had none to keep.
CommandOutcome wall_reset(CallContext& ctx) {
  VELMORA_ASSIGN_OR_RETURN(auto store, store_of(ctx));
  VELMORA_ASSIGN_OR_RETURN(auto kept, store.reset());
  return json::Value(json::Record{{"kept", kept ? json::Value(kept->string()) : json::Value()}});
}

// True only for a regular file of exactly the given size; a missing path or a directory gives
// false. Contents are not compared: with 1000 bytes recorded, a file of 999 fails, and one of 1000
// passes.
bool file_on_disk(const std::string& path, std::uint64_t bytes) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_size) == bytes;
}

// upload_file requires a listener, but a restore reports by step, so progress within one upload is
// dropped here.
class QuietUpload final : public transfer::UploadEvents {
 public:
  void progress(const ProgressPayload&) override {}
};

// Scan, file lists, status, plan, run, note, answer: each stage uses the result of those before
// it, so the order matters. A dry run takes the same route except that nothing is noted.
CommandOutcome restore_wall(CallContext& ctx, WallNotes& notes, std::int32_t group, bool dry_run,
                            OptionalKey<bool> adopt, OptionalKey<bool> content,
                            OptionalKey<bool> cue, OptionalKey<bool> all,
                            const std::optional<Devices>& devices) {
  // Filled by position with four booleans, so the order must match the members of RestoreOptions.
  // An absent key counts as false.
  const workflows::RestoreOptions options{adopt.value.value_or(false),
                                          content.value.value_or(false), cue.value.value_or(false),
                                          all.value.value_or(false)};
  VELMORA_ASSIGN_OR_RETURN(walls::Record record, record_with_scan(ctx, notes, devices));
  // File lists cost a query per device, so they are fetched only when content or adopt is asked
  // for. The status call below repeats the condition and must stay in step with it.
  if (options.content || options.adopt) ask_files(ctx, notes, record, group);
  const auto status = workflows::wall_status(record, group, options.content || options.adopt);
  const auto steps = workflows::restore_plan(record, status, options, file_on_disk);

  // The plan's steps reach devices by three routes: a command over the link, a file upload, or a
  // datagram. Passing them in as functions keeps run_restore apart from the network code.
  workflows::RestoreSenders send;
  send.message = [](const std::string& ip, const std::string& message) {
    return link::send_command(ip, message);
  };
  // The upload's own result is dropped and only success or failure is passed on. It takes the same
  // stop token as the run, so a cancel can reach a transfer in progress.
  send.upload = [&ctx](const std::string& ip, const std::string& path) -> Status {
    QuietUpload events;
    VELMORA_RETURN_IF_ERROR(
        transfer::upload_file({ip, path, transfer::kUploadPort}, events, ctx.stop));
    return ok_status();
  };
  send.datagram = [](const std::string& ip, const std::string& datagram) {
    link::BroadcastOptions unicast;
    // The broadcast function is pointed at one device's address, so a missed cue goes to that
    // device and not to the whole wall.
    unicast.address = ip;
    return link::broadcast_datagram(datagram, unicast);
  };
  const auto results = workflows::run_restore(
      steps, dry_run, send,
      [&](const workflows::RestoreResult& r, std::size_t done, std::size_t total) {
        // The error is added only when there is one: "ip：result", or "ip：result：error" for a step
        // that has error text.
        std::string message = r.step.ip + "：" + r.result;
        if (!r.error.empty()) message += "：" + r.error;
        ctx.host.emit(events::kRestoreProgress,
                      json::Object{{"current", static_cast<std::uint64_t>(done)},
                                   {"total", static_cast<std::uint64_t>(total)},
                                   {"message", message},
                                   {"ip", r.step.ip},
                                   {"stage", r.result}});
      },
      ctx.stop);
  // Noted before the outcome is checked: if some steps fail, the function returns an error below,
  // yet the steps that went through must still reach the record.
  if (!dry_run) {
    const walls::Origin origin = origin_of(ctx, walls::Source::sent);
    notes.note(ctx, [&](walls::Record& r) { workflows::note_restored(r, group, results, origin); });
  }
  VELMORA_RETURN_IF_ERROR(workflows::restore_outcome(results));
  return workflows::restore_json(group, dry_run, results);
}

}  // namespace

void register_wall_commands(CommandTable& table) {
  // Shared ownership: the wall_status and restore_wall lambdas each hold a copy, so the notes live
  // as long as those commands, well after this function returns.
  auto notes = std::make_shared<WallNotes>();
  // Gets the table as it stands at this point, before the commands below are added.
  note_wall_changes(table, notes);
  table.add(define_command<>("wall_groups", Run::inline_call, {},
                             "The groups the wall record holds, ascending",
                             std::function(wall_groups)));
  // A lambda supplies the notes, which are not a request argument; the types and keys listed here
  // cover only what the caller sends.
  table.add(define_command<std::int32_t, OptionalKey<Devices>, OptionalKey<bool>>(
      "wall_status", Run::inline_call, {"group", "devices", "files"},
      "Whether a group is ready for the show, cell by cell, from the record and a scan (devices: "
      "a scan as scan_devices answers; scans when absent); files: ask each device's file list",
      std::function([notes](CallContext& ctx, std::int32_t group, OptionalKey<Devices> devices,
                            OptionalKey<bool> files) {
        return wall_status(ctx, *notes, group, std::move(devices), files);
      })));
  // Keyed by the device, so it reads what that device's requests before it wrote.
  table.add(in_lane(Lane::device,
                    define_command<std::string>(
                        "wall_record", Run::inline_call, {"ip"},
                        "What the wall record holds of one device: each setting with its source, "
                        "time and face, its place, its content and its last scan",
                        std::function(wall_record))));
  table.add(define_command<std::string>(
      "wall_config", Run::inline_call, {"ip"},
      "What the wall record knows of one device's settings as a commented configuration record "
      "(config_template's form); a setting it does not know takes the page's default, marked so",
      std::function(wall_config)));
  table.add(define_command<>("wall_reset", Run::inline_call, {},
                             "Start a fresh wall record; the old file is kept beside, renamed",
                             std::function(wall_reset)));
  // adopt, content, cue and all have the same type and are matched by position through the keys,
  // the lambda and restore_wall, so a new flag must go in the same place in each.
  table.add(define_command<std::int32_t, bool, OptionalKey<bool>, OptionalKey<bool>,
                           OptionalKey<bool>, OptionalKey<bool>, OptionalKey<Devices>>(
      "restore_wall", Run::background,
      {"group", "dryRun", "adopt", "content", "cue", "all", "devices"},
      "Put a group back as the record says: drifted settings, adopted devices' settings and "
      "tiles, missed cues; restore-progress per device; dryRun lists what would be sent; all: "
      "every online device's known settings; devices: a scan to judge by (scans when absent); "
      "an optional jobId lets cancel_job stop it",
      std::function([notes](CallContext& ctx, std::int32_t group, bool dry_run,
                            OptionalKey<bool> adopt, OptionalKey<bool> content,
                            OptionalKey<bool> cue, OptionalKey<bool> all,
                            OptionalKey<Devices> devices) {
        return restore_wall(ctx, *notes, group, dry_run, adopt, content, cue, all, devices.value);
      }),
      std::string(events::kRestoreProgress)));
}

}  // namespace velmora
