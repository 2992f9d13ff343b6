// SPDX-License-Identifier: MIT
#pragma once
// Snapshots as wall workflows: taking one from a scan, listing the stored ones, and putting one
// back on its devices with the single-parameter device commands.
//
// The commands are the page's own ({"cmd":"SET_BLEND_PCT","blendPct":20}: "cmd" first, numbers
// in their shortest form without a fractional part when whole), so a device cannot tell them
// from what the operator's apply buttons send.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "snapshot/snapshot.hpp"
#include "walls/record.hpp"
#include "workflows/wall.hpp"

namespace velmora::workflows {

// ---------------------------------------------------------------- taking a snapshot

// A group's devices as a snapshot holds them. Position and blend width come from the scan, and
// so does gamma: the scan reports each device's gamma, and a snapshot that wrote 2.2 in its place
// would, once applied, reset every device tuned to another curve. Feathering, red zone and the
// gains are not reported by the scan; they take the page's values (feather on, red zone off,
// gains and brightness 1).
std::vector<snapshot::DeviceSnapshot> snapshot_entries(const std::vector<ScannedDevice>& members);

// The entry members `snapshot_entries` takes from the scan: the snapshot's "captured" list, so
// that applying it later leaves feathering, red zone, gains and brightness as the devices have
// them.
std::vector<std::string> scanned_members();

// The record fields whose value this console set (sent, pushed with a configuration or a
// snapshot) no earlier than the latest scan that saw the device: what the console last knew of
// it and no scan has confirmed or contradicted since. A scan and a send within one second of
// each other count the send as the later.
std::vector<std::size_t> unconfirmed_fields(const walls::Device& device);

// Fills each entry from the wall record where it knows more than the scan: a scanned member
// whose value this console set after the scan (`unconfirmed_fields`), and the members no scan
// reports (feathering, red zone, gains, brightness) where this console set them. An entry
// that took one of the latter gets its own "captured" list: the scanned members and those.
// Entries the record knows no more of keep the snapshot's list.
void fill_from_record(std::vector<snapshot::DeviceSnapshot>& entries, const walls::Record& record);

// The matrix the devices of a wall were given, when the record holds one they all agree on
// for every device it knows the matrix of; none otherwise.
std::optional<MatrixSize> recorded_matrix(const std::vector<ScannedDevice>& members,
                                          const walls::Record& record);

// The `save_snapshot` arguments for a group's devices, "captured" naming `scanned_members`.
json::Value save_snapshot_arguments(std::int32_t group, MatrixSize size,
                                    const std::vector<snapshot::DeviceSnapshot>& entries);

// ---------------------------------------------------------------- the stored snapshots

struct StoredSnapshot {
  std::string filename;
  Outcome<snapshot::SnapshotConfig> config;  // read as `load_snapshot` reads it
};

// Every "*.json" regular file of <data_dir>/snapshots, by file name (oldest first for the names
// the console gives); none when the folder does not exist yet.
std::vector<StoredSnapshot> stored_snapshots(const std::filesystem::path& data_dir);

// The readable ones, newest first: by the recorded timestamp (the console writes them all in
// UTC with the same offset, so their text orders as their time), then by file name.
std::vector<StoredSnapshot> newest_first(std::vector<StoredSnapshot> stored);

// ---------------------------------------------------------------- applying a snapshot

// A number as the page writes it: shortest form, "1" rather than "1.0", null when not finite.
std::string number_text(float value);
std::string number_text(std::int32_t value);
std::string number_text(bool value);

// {"cmd":COMMAND,KEY:VALUE} with VALUE already written as JSON.
std::string setting_message(std::string_view command, std::string_view key,
                            std::string_view value_json);

struct DeviceMessages {
  std::string ip;
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::vector<std::string> messages;
  // The commands among `messages` whose value was never read from the device: a setting no scan
  // reports, or any of the entry's own when the snapshot does not say what was read.
  std::vector<std::string> unread;
};

// The snapshot's group and matrix size, then each entry's fields that the snapshot holds real
// values for (every field when it has no "captured" list), one command each. Group and matrix
// come first, so a device that is moved into the group learns its wall before its place in it.
std::vector<DeviceMessages> apply_messages(const snapshot::SnapshotConfig& config);

// How one device took its settings.
struct DeviceApplied {
  DeviceMessages device;
  std::size_t sent = 0;        // messages delivered before the first failure
  std::string failed_message;  // the message that failed; empty when all were delivered
  std::string error;           // its failure text; empty when all were delivered
  FailureKind kind = FailureKind::internal;  // its failure's kind, when it failed
  bool ok() const { return error.empty(); }
};

// Delivers one message to one device; the operator's error text on failure.
using SettingSender = std::function<Status(std::string_view ip, std::string_view message)>;
// The device TCP link (port 8888, one connection per message).
Status send_setting_over_link(std::string_view ip, std::string_view message);

// Told after each device, with the devices done so far and the number of devices.
using ApplyProgress =
    std::function<void(const DeviceApplied& applied, std::size_t done, std::size_t total)>;

// The text a device gets when the apply is stopped before its turn.
inline constexpr std::string_view apply_cancelled_text = "快照应用已取消";

// Sends every device its messages, device after device in the snapshot's order. A device stops
// at its first failed message and is reported; the others still take theirs. Once `stop` is
// requested the devices not yet begun are reported with `apply_cancelled_text`.
std::vector<DeviceApplied> apply_snapshot(const snapshot::SnapshotConfig& config,
                                          const SettingSender& send,
                                          const ApplyProgress& progress = {},
                                          std::stop_token stop = {});

// The apply as one outcome: a wall half restored is not restored, so any failed device fails
// the whole. The text names every failed device with its reason and counts the applied ones:
//   "快照应用失败：2/4 台设备失败（10.77.0.12：连接超时：…；10.77.0.13：…），2 台已应用"
// Kind: `cancelled` when stopped, `partial` when some devices took their settings, otherwise
// `device_refused` when every failed device answered and refused, else `unreachable`.
Status apply_outcome(const std::vector<DeviceApplied>& results);

}  // namespace velmora::workflows
