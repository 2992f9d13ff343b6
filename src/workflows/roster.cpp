/*
 * Keeps a list of devices across network scans, told apart by address, and converts that list to
 * and from JSON. `record_scan` folds one scan into `entries_`: absent devices age until they count
 * as offline, answering ones are refreshed, and new ones join within `bound_`, pushing out absent
 * ones if needed. It returns the changes found on the way. `roster_json` writes an entry as the
 * device's scan record plus three members, and `roster_from_json` reads that form back, refusing a
 * repeated address because `record_scan` finds entries by address.
 */
#include "workflows/roster.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "discovery/discovery.hpp"

namespace velmora::workflows {

std::vector<Change> Roster::record_scan(const std::vector<ScannedDevice>& found,
                                        std::chrono::system_clock::time_point at) {
  // Both counters describe the latest scan alone, so they start again from zero.
  forgotten_ = 0;
  unlisted_ = 0;
  // Each listed device by address, and each address's first answer in the scan: the scan is
  // compared once, never device by device.
  // (Owned keys: an entry's address is replaced below when it answers.)
  std::unordered_map<std::string, std::size_t> listed;
  // The map holds positions in `entries_`, which stay valid because new entries wait in `added`
  // until the scan has been compared.
  listed.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) listed.emplace(entries_[i].device.ip, i);
  std::unordered_map<std::string_view, const ScannedDevice*> answers;
  answers.reserve(found.size());
  for (const ScannedDevice& device : found) answers.emplace(device.ip, &device);

  std::vector<Change> went;
  std::vector<std::size_t> missing;  // who may be forgotten to make room
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    RosterEntry& entry = entries_[i];
    if (answers.contains(entry.device.ip)) continue;
    missing.push_back(i);
    // Reported as vanished once, on the scan where the count reaches the limit: with a limit of 3,
    // two silent scans leave it online and the third turns it offline. Later misses only raise the
    // count.
    ++entry.missed_scans;
    if (entry.online && entry.missed_scans >= kMissedScansOffline) {
      entry.online = false;
      went.push_back({ChangeKind::vanished, entry.device, std::nullopt});
    }
  }
  // Gone longest first: offline before online, then by when they were last seen.
  std::stable_sort(missing.begin(), missing.end(), [&](std::size_t a, std::size_t b) {
    const RosterEntry& x = entries_[a];
    const RosterEntry& y = entries_[b];
    if (x.online != y.online) return !x.online;
    return x.last_seen < y.last_seen;
  });
  std::size_t next_missing = 0;
  std::vector<bool> forget(entries_.size(), false);
  std::size_t listed_count = entries_.size();

  std::vector<Change> changes;
  std::vector<RosterEntry> added;
  std::unordered_set<std::string_view> taken;
  taken.reserve(found.size());
  for (const ScannedDevice& device : found) {
    if (!taken.insert(device.ip).second) continue;
    const auto known = listed.find(device.ip);
    if (known == listed.end()) {
      // At the bound, a newcomer needs an absent device's place. With a bound of 3, A, B and C
      // listed, and A, D, E and F answering, D and E take the places of B and C, and F is only
      // counted in `unlisted_`.
      if (listed_count >= bound_) {
        if (next_missing == missing.size()) {
          ++unlisted_;
          continue;
        }
        forget[missing[next_missing++]] = true;
        ++forgotten_;
        --listed_count;
      }
      ++listed_count;
      added.push_back(RosterEntry{device, at, 0, true});
      changes.push_back({ChangeKind::appeared, device, std::nullopt});
      continue;
    }
    RosterEntry& entry = entries_[known->second];
    if (!entry.online)
      changes.push_back({ChangeKind::appeared, device, std::nullopt});
    else if (!(entry.device == device))
      changes.push_back({ChangeKind::changed, device, entry.device});
    // Overwritten only after `online` and the old device were compared above; doing it earlier
    // would hide both kinds of change. The miss count returns to 0.
    entry = RosterEntry{device, at, 0, true};
  }
  // A roster handed in over the bound comes down to it too.
  while (listed_count > bound_ && next_missing < missing.size()) {
    // `missing` holds only absent devices, so one that answered is not dropped, even if the roster
    // then stays over its bound.
    forget[missing[next_missing++]] = true;
    ++forgotten_;
    --listed_count;
  }
  if (forgotten_ > 0) {
    std::vector<RosterEntry> kept;
    kept.reserve(listed_count);
    // `forget` is indexed by the old positions, so the list is compacted before `added` is
    // appended.
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (!forget[i]) kept.push_back(std::move(entries_[i]));
    entries_ = std::move(kept);
  }
  for (RosterEntry& entry : added) entries_.push_back(std::move(entry));
  changes.insert(changes.end(), went.begin(), went.end());
  return changes;
}

namespace {

constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";

std::string utc_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // A four-digit year gives 20 characters and the terminator, which fits.
  char text[32];
  std::strftime(text, sizeof text, kTimeFormat, &parts);
  return text;
}

Outcome<std::chrono::system_clock::time_point> utc_time(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), kTimeFormat, &parts);
  // `strptime` returns where it stopped reading, so text left over after the `Z` is refused as
  // well.
  if (end == nullptr || *end != '\0')
    return fail("lastSeen `" + text + "` is not a UTC time like 2026-12-16T15:02:24Z",
                FailureKind::invalid_argument);
  // `timegm` takes the parts as UTC; `mktime` would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

Outcome<RosterEntry> entry_from_json(const json::Node& node) {
  VELMORA_ASSIGN_OR_RETURN(auto device, discovery::decode_device(node));
  auto member = [&](std::string_view name) -> Outcome<const json::Node*> {
    const json::Node* found = node.find(name);
    if (found == nullptr)
      return fail("missing field `" + std::string(name) + "`", FailureKind::invalid_argument);
    return found;
  };
  VELMORA_ASSIGN_OR_RETURN(const json::Node* seen_node, member("lastSeen"));
  VELMORA_ASSIGN_OR_RETURN(const json::Node* online_node, member("online"));
  VELMORA_ASSIGN_OR_RETURN(const json::Node* missed_node, member("missedScans"));
  VELMORA_ASSIGN_OR_RETURN(auto seen_text, json::as_string(*seen_node));
  VELMORA_ASSIGN_OR_RETURN(auto last_seen, utc_time(seen_text));
  VELMORA_ASSIGN_OR_RETURN(bool online, json::as_bool(*online_node));
  VELMORA_ASSIGN_OR_RETURN(std::int32_t missed, json::as_i32(*missed_node));
  if (missed < 0)
    return fail("missedScans " + std::to_string(missed) + " is below 0",
                FailureKind::invalid_argument);
  return RosterEntry{std::move(device), last_seen, missed, online};
}

}  // namespace

json::Value roster_json(const Roster& roster) {
  json::Array devices;
  for (const RosterEntry& entry : roster.entries()) {
    json::Value scanned = discovery::to_json(entry.device);
    json::Record record;
    // If the device's JSON is not a record, the entry keeps just the three members added below.
    if (const auto* members = scanned.get_if<json::Record>()) record = *members;
    record.push_back({"lastSeen", utc_text(entry.last_seen)});
    record.push_back({"online", entry.online});
    record.push_back({"missedScans", entry.missed_scans});
    devices.emplace_back(std::move(record));
  }
  return devices;
}

Outcome<Roster> roster_from_json(const json::Node& node) {
  VELMORA_ASSIGN_OR_RETURN(auto entries, json::decode_array(node, entry_from_json));
  std::set<std::string> addresses;
  for (const RosterEntry& entry : entries)
    if (!addresses.insert(entry.device.ip).second)
      return fail("device " + entry.device.ip + " is listed twice", FailureKind::invalid_argument);
  return Roster(std::move(entries));
}

}  // namespace velmora::workflows
