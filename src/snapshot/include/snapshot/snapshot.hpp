// SPDX-License-Identifier: MIT
#pragma once
// Snapshot files: a group's configuration at one moment, kept as pretty-printed JSON in the
// "snapshots" folder of the per-user data directory.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "protocol/device_fields.hpp"

namespace velmora::snapshot {

// One device of a snapshot: its address and the settings its entry keeps, the fields
// `protocol::snapshot_fields` names (the other fields of the record stay 0). The address comes
// second so that an entry spelled as the file's values in a row ({"ip", 1, 2, …}) does not
// compile into the record's first fields; name the members instead.
struct DeviceSnapshot {
  protocol::DeviceSettings<float> settings;
  std::string ip;
  // The members measured on this device, when they differ from the snapshot's "captured" list
  // (what is known differs per device); an apply honours it over the top-level one.
  std::optional<std::vector<std::string>> captured = std::nullopt;
  bool operator==(const DeviceSnapshot&) const = default;
};

// The names of a device entry's members, in their order: "ip", then the kept fields.
inline constexpr std::array<std::string_view, 1 + protocol::snapshot_field_count> device_members =
    [] {
      std::array<std::string_view, 1 + protocol::snapshot_field_count> names{"ip"};
      for (std::size_t i = 0; i < protocol::snapshot_field_count; ++i)
        names[i + 1] = protocol::snapshot_fields[i]->snapshot_member;
      return names;
    }();

struct SnapshotConfig {
  std::string version;
  std::string timestamp;
  std::int32_t group_id = 0;
  std::int32_t matrix_rows = 0;
  std::int32_t matrix_cols = 0;
  std::vector<DeviceSnapshot> devices;
  // The device-entry members that hold values measured on the devices (a scan reports address,
  // place, blend width and gamma, never the gains). The other members are placeholders, which
  // an apply must not send. Absent from older and hand-written files: then every member counts.
  // Written after `devices`, as the member "captured"; readers of the six members ignore it.
  std::optional<std::vector<std::string>> captured = std::nullopt;
  bool operator==(const SnapshotConfig&) const = default;

  // Whether the entries' `member` holds a real value: listed in `captured`, or no list at all.
  bool holds(std::string_view member) const;
  // The same for one entry: its own list first, then the snapshot's.
  bool holds(const DeviceSnapshot& entry, std::string_view member) const;
};

using Clock = std::chrono::system_clock;

// The folder of the snapshot files inside the per-user data directory.
inline std::filesystem::path folder(const std::filesystem::path& data_dir) {
  return data_dir / "snapshots";
}

// Decoding from JSON (an object of the named members, or an array of the values in order).
Outcome<DeviceSnapshot> decode_device(const json::Node& node);
Outcome<SnapshotConfig> decode_snapshot(const json::Node& node);
// A "captured" list as a file holds it: any texts (a later format may name more members).
Outcome<std::vector<std::string>> decode_captured(const json::Node& node);
// A "captured" list a caller gives for a new snapshot: names of `device_members` only.
Outcome<std::vector<std::string>> decode_captured_strict(const json::Node& node);

json::Value to_json(const DeviceSnapshot& device);
json::Value to_json(const SnapshotConfig& config);

// "2024-05-01T08:30:15.123456789+00:00": a fraction only when not zero, in 3, 6 or 9 digits.
std::string rfc3339_utc(Clock::time_point when);
// "snapshot_20240501_083015.json"
std::string file_name_for(Clock::time_point when);

// Parses the text of a snapshot file; the reader's message with " at line L column C" on failure.
Outcome<SnapshotConfig> parse_snapshot_text(std::string_view text);

// A name an operator gives a snapshot: letters, digits, CJK, space, "-", "_" and "." only, at
// most 64 characters, not starting with "." nor ending in a space. Refusals (invalid_argument):
//   "快照名称无效：{name}（只能包含字母、数字、汉字、空格、-、_、.，最多 64 个字符）"
inline constexpr std::size_t kMaxNameCharacters = 64;
Status check_name(std::string_view name);
// "NAME.json" (a name already ending in ".json" is the file's name).
std::string file_name_of(std::string_view name);

struct SaveOptions {
  std::optional<std::string> name;  // the file is NAME.json; unnamed: snapshot_YYYYMMDD_HHMMSS
  bool replace = false;             // a named snapshot that exists is replaced, else refused
};

// Writes a snapshot into <data_dir>/snapshots; answers "快照已保存：<file name>". An unnamed
// snapshot never replaces a file: when the second's name is taken the file gets "_2", "_3", …
// before ".json", and the answer names the file actually written. A named one that exists is
// refused ("快照已存在：NAME.json", kind busy) unless `replace`. Without `captured` the file
// holds the six members only, as it always did.
Outcome<std::string> save(const std::filesystem::path& data_dir, std::int32_t group_id,
                          std::int32_t matrix_rows, std::int32_t matrix_cols,
                          std::vector<DeviceSnapshot> devices,
                          std::optional<std::vector<std::string>> captured = std::nullopt,
                          const SaveOptions& options = {});

// Reads <data_dir>/snapshots/<filename>; only plain names inside that folder are looked up. A
// name without ".json" that names no file is looked up with it.
Outcome<SnapshotConfig> load(const std::filesystem::path& data_dir, const std::string& filename);

// Reads a snapshot file at any path with the rules and messages of `load` (regular files only,
// the size limit, UTF-8, the reader's position on a parse error); `shown_name` stands in the
// "快照文件不存在：{}" message.
Outcome<SnapshotConfig> read_snapshot_file(const std::filesystem::path& path,
                                           const std::string& shown_name);

}  // namespace velmora::snapshot
