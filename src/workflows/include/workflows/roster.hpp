// SPDX-License-Identifier: MIT
#pragma once
// The devices a watch has seen, kept from one scan to the next under the console's one offline
// policy: a device that misses kMissedScansOffline scans in a row is offline. It stays listed,
// marked offline, with what it last reported, until the caller starts a new roster (the window
// does on a scan by hand); one that answers again is back online. Pure: the caller records each
// scan and keeps the roster between scans, as a value or in its JSON form.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "workflows/wall.hpp"
#include "workflows/watch.hpp"

namespace velmora::workflows {

// A device that misses this many scans in a row is offline.
inline constexpr int kMissedScansOffline = 2;

// The most devices a roster lists, so that peers answering from ever new addresses cannot grow
// it without limit. Beyond it the device gone longest is forgotten first.
inline constexpr std::size_t kRosterBound = 4096;

struct RosterEntry {
  ScannedDevice device;  // as it last answered
  std::chrono::system_clock::time_point last_seen;
  int missed_scans = 0;  // in a row, since it last answered
  bool online = true;
  bool operator==(const RosterEntry&) const = default;
};

class Roster {
 public:
  Roster() = default;
  explicit Roster(std::vector<RosterEntry> entries, std::size_t bound = kRosterBound)
      : entries_(std::move(entries)), bound_(bound) {}

  // Records what one scan found at `at`, and answers what it changed: devices that came online
  // (first seen, or back from offline) as appeared and those that answered with other values as
  // changed, in the order of the scan; then those that went offline with this scan as vanished,
  // as they last answered, in roster order. A device that missed fewer scans than the policy
  // allows changes nothing. Devices are told apart by address; of two answers from one
  // address the first counts. Takes time linear in the roster and the scan.
  //
  // A new device finds room while the roster lists fewer than its bound; otherwise the device
  // that did not answer this scan and was seen longest ago (offline ones first) is forgotten to
  // make room, and when every listed device answered, the new one is not listed.
  std::vector<Change> record_scan(const std::vector<ScannedDevice>& found,
                                  std::chrono::system_clock::time_point at);

  // In the order the devices were first seen.
  const std::vector<RosterEntry>& entries() const { return entries_; }

  // Devices the last scan forgot to make room, and new ones it could not list.
  std::size_t forgotten() const { return forgotten_; }
  std::size_t unlisted() const { return unlisted_; }

 private:
  std::vector<RosterEntry> entries_;
  std::size_t bound_ = kRosterBound;
  std::size_t forgotten_ = 0;
  std::size_t unlisted_ = 0;
};

// [{…the scan's members…, "lastSeen":"2026-12-16T15:02:24Z", "online":true, "missedScans":0}, …]
json::Value roster_json(const Roster& roster);

// Reads back what roster_json wrote (last-seen times to the second); refuses an address listed
// twice and a negative count of missed scans.
Outcome<Roster> roster_from_json(const json::Node& node);

}  // namespace velmora::workflows
