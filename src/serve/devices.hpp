#pragma once
// The devices the service has seen since it started, kept from the device watch's scans (and any
// scan_devices run through the service): each one's last scan values, when it last answered, and
// whether it is online — false once it has missed two scans in a row. Pure: the watch hands it
// what a scan found and sends the changes it reports.

#include <chrono>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "discovery/discovery.hpp"

namespace velmora::serve {

class DeviceRoster {
 public:
  // A scan misses a device this many times in a row before it counts as offline.
  static constexpr int kMissesOffline = 2;

  struct Change {
    std::string ip;
    bool online = false;
  };

  // Records one scan's devices; the devices that came online (first seen or back) and those that
  // went offline with this scan, in that order.
  std::vector<Change> record_scan(const std::vector<discovery::DeviceInfo>& found,
                                  std::chrono::system_clock::time_point at);

  // [{"ip",…the scan's members…,"lastSeen":"2026-12-16T15:02:24Z","online":true}, …] in the
  // order the devices were first seen.
  json::Value to_json() const;

 private:
  struct Seen {
    discovery::DeviceInfo info;
    std::chrono::system_clock::time_point last_seen;
    int missed = 0;
    bool online = true;
  };
  std::vector<Seen> devices_;
};

// The devices in a scan_devices value (what discovery::to_json wrote); entries it cannot read
// are skipped.
std::vector<discovery::DeviceInfo> devices_of_scan(const json::Value& value);

}  // namespace velmora::serve
