#include "workflows/roster.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>

#include "discovery/discovery.hpp"

namespace velmora::workflows {

std::vector<Change> Roster::record_scan(const std::vector<ScannedDevice>& found,
                                        std::chrono::system_clock::time_point at) {
  auto answered = [&](const std::string& ip) {
    return std::any_of(found.begin(), found.end(), [&](const auto& d) { return d.ip == ip; });
  };
  std::vector<Change> went;
  for (RosterEntry& entry : entries_) {
    if (answered(entry.device.ip)) continue;
    ++entry.missed_scans;
    if (entry.online && entry.missed_scans >= kMissedScansOffline) {
      entry.online = false;
      went.push_back({ChangeKind::vanished, entry.device, std::nullopt});
    }
  }
  std::vector<Change> changes;
  std::set<std::string> taken;
  for (const ScannedDevice& device : found) {
    if (!taken.insert(device.ip).second) continue;
    auto known = std::find_if(entries_.begin(), entries_.end(),
                              [&](const RosterEntry& e) { return e.device.ip == device.ip; });
    if (known == entries_.end()) {
      entries_.push_back(RosterEntry{device, at, 0, true});
      changes.push_back({ChangeKind::appeared, device, std::nullopt});
      continue;
    }
    if (!known->online)
      changes.push_back({ChangeKind::appeared, device, std::nullopt});
    else if (!(known->device == device))
      changes.push_back({ChangeKind::changed, device, known->device});
    *known = RosterEntry{device, at, 0, true};
  }
  changes.insert(changes.end(), went.begin(), went.end());
  return changes;
}

namespace {

constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";

std::string utc_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, kTimeFormat, &parts);
  return text;
}

Outcome<std::chrono::system_clock::time_point> utc_time(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), kTimeFormat, &parts);
  if (end == nullptr || *end != '\0')
    return fail("lastSeen `" + text + "` is not a UTC time like 2026-12-16T15:02:24Z",
                FailureKind::invalid_argument);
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
