// SPDX-License-Identifier: MIT
#pragma once
// The console's record of its walls: for every device it has seen or set up, what it should
// have (each field of the configuration record with where the value came from), what the latest
// scan saw of it, what this console stored on it, and the last global command each group was sent.
//
// Pure: the changes below are functions of the record and what a command did; the file store
// (walls/store.hpp) reads and writes it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "protocol/settings.hpp"

namespace velmora::walls {

// The format this console writes; a record of a newer one is refused, never overwritten.
inline constexpr std::int64_t kFormatVersion = 1;

using Settings = protocol::DeviceSettings<float>;

enum class Source { scan, sent, config, snapshot };
std::string_view source_name(Source source);

// Where an intended value came from: `face` names the face that sent it ("window", "cli",
// "http", "osc"), empty for a value read by a scan.
struct Origin {
  Source source = Source::scan;
  std::string at;  // RFC 3339 UTC
  std::string face;
  bool operator==(const Origin&) const = default;
};

// What a scan reported of one device: the reply's members.
struct Seen {
  std::string ip;
  std::int32_t group = 1;
  std::int32_t row = 1;
  std::int32_t col = 1;
  bool is_master = false;
  std::int32_t blend_pct = 20;
  double gamma = 2.2;
  bool operator==(const Seen&) const = default;
};

// The record fields a scan reports, by index into protocol::record_fields.
inline constexpr std::array<std::size_t, 5> kScannedFields{
    protocol::field_index("group_id"), protocol::field_index("self_row"),
    protocol::field_index("self_col"), protocol::field_index("blend_percentage"),
    protocol::field_index("gamma")};

// A scanned field's value as the record keeps it, for a field of kScannedFields.
float seen_value(const Seen& seen, std::size_t field);

// A scanned device as a scan answers it (DeviceInfo's members).
json::Value seen_json(const Seen& seen);

struct LastScan {
  std::string at;  // the latest scan that saw the device
  // Scans in a row since then that did not; whether that makes it offline is the watch's one
  // policy (workflows/roster.hpp), which the record does not decide.
  int missed = 0;
  Seen device;
  bool operator==(const LastScan&) const = default;
};

// A file this console stored on a device; a tile also names its video and place.
struct StoredFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string at;
  std::string face;
  std::string path;    // where it was sent from, so that it can be sent again
  std::string source;  // the video a tile was cut from; empty for a plain upload
  std::int32_t row = 0;
  std::int32_t col = 0;
  bool tile() const { return !source.empty(); }
  bool operator==(const StoredFile&) const = default;
};

struct ListedFile {
  std::string name;
  std::optional<std::uint64_t> bytes;
  bool operator==(const ListedFile&) const = default;
};

struct Listing {
  std::vector<ListedFile> files;
  std::string at;
  bool operator==(const Listing&) const = default;
};

struct Device {
  std::string ip;
  Settings values;
  std::array<std::optional<Origin>, protocol::record_field_count> origins{};
  std::vector<StoredFile> stored;
  std::optional<Listing> listed;
  std::optional<LastScan> last_scan;
  // When it took its present place: of several devices recorded at one place, the one there
  // longest owns it, and a later one has replaced it.
  std::string placed_at;

  bool known(std::size_t field) const { return origins[field].has_value(); }
  bool all_known() const;
  // Placed once its group and position are known.
  bool placed() const;
  std::int32_t group() const { return values.group_id; }
  std::int32_t row() const { return values.self_row; }
  std::int32_t col() const { return values.self_col; }
  // The tile stored last, if any.
  const StoredFile* tile() const;
  // Holds something this console sent: a setting, a file or its place in a wall. Such a device
  // is never forgotten to make room for one that only answered a scan.
  bool holds_sent() const;
  bool operator==(const Device&) const = default;
};

// The last global command broadcast, and who answered the scan nearest before it.
struct Cue {
  std::string cmd;
  std::string prefix;
  std::string at;
  std::string face;
  std::vector<std::string> answered;
  bool operator==(const Cue&) const = default;
};

struct Record {
  std::vector<Device> devices;       // in the order the console first met them
  std::map<std::int32_t, Cue> cues;  // by group
  bool operator==(const Record&) const = default;

  const Device* find(std::string_view ip) const;
  Device* find(std::string_view ip);
  // The groups any placed device belongs to, ascending.
  std::vector<std::int32_t> groups() const;
};

// ---------------------------------------------------------------- changes

// A scan: the devices it saw take its members (a field keeps a value this console sent, so a
// device that drifted from it shows as drift); every other device missed it. Takes time linear
// in the record and the scan; of two answers from one address the last counts.
void note_scan(Record& record, const std::vector<Seen>& seen, std::string_view at);

// Keeps the record to at most `bound` devices, so that peers answering scans from ever new
// addresses cannot grow it (and the file every command rewrites) without end. Devices that hold
// something this console sent stay, whatever their number; of the others the one a scan saw
// longest ago goes first (one no scan saw before any), and of those seen alike the one the
// record met last. Answers how many devices were forgotten.
std::size_t forget_beyond(Record& record, std::size_t bound);
// One setting sent, by index into protocol::record_fields.
void note_setting(Record& record, std::string_view ip, std::size_t field, float value,
                  const Origin& origin);
// The whole record sent (a configuration push) or the fields a snapshot holds.
void note_settings(Record& record, std::string_view ip, const Settings& values,
                   const std::vector<std::size_t>& fields, const Origin& origin);
void note_stored(Record& record, std::string_view ip, StoredFile file);
void note_deleted(Record& record, std::string_view ip, std::string_view name);
void note_listing(Record& record, std::string_view ip, Listing listing);
// A global command: every group of the record keeps it with the devices the latest scan saw
// (of any group: the broadcast reached them all). When groups times devices would pass a bound
// (a flood of groups), each group keeps only its own devices.
void note_cue(Record& record, std::string_view cmd, std::string_view prefix, const Origin& origin);
// The cue re-sent to one device that had missed it.
void note_cue_delivered(Record& record, std::int32_t group, std::string_view ip);
// The device now answering at `from`'s place takes what the record held of `from`; `from` leaves.
void adopt(Record& record, std::string_view from, std::string_view to);

// A setting's value as JSON (integer, number or boolean by the field's kind).
json::Value field_value(const Settings& values, std::size_t field);

// ---------------------------------------------------------------- the file's format

json::Value to_json(const Record& record);
// Fails with the reader's words for anything this console did not write; a newer format's
// version fails with "newer format N".
Outcome<Record> from_json(std::string_view text);

// RFC 3339 UTC, whole seconds ("2027-01-03T20:01:05Z"), of the system clock.
std::string now_text();

}  // namespace velmora::walls
