// SPDX-License-Identifier: MIT
#pragma once
// The device watch (internal to src/serve): the roster of every device the service's scans found.
// Every scan run through the service (its own at start and at every interval, when it has one,
// and any scan_devices a client runs) is handed to watch_scan with the roster it answered the
// last time, one at a time in the order they came, so that the offline policy is the backend's
// own; each device that comes online or goes offline is handed on (the OSC feedback). The
// devices that answered the latest scan are kept for the wall record's status. Scans run in the
// engine; the roster is kept on the main loop.

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime.hpp"

namespace velmora::serve {

class DeviceWatch {
 public:
  struct Change {
    std::string ip;
    bool online = false;
  };
  using Changed = std::function<void(const Change& change)>;
  // Without an interval it scans only when told (`found`); with one it scans at once and then
  // at every interval.
  DeviceWatch(Door& door, RequestLog& log, std::optional<std::chrono::milliseconds> interval,
              Changed changed);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // The roster as GET /api/v1/devices answers it: every device seen since the service started,
  // with its last scan values, lastSeen, online and missedScans (main loop).
  json::Value devices() const;
  // The devices that answered the latest scan, as the roster lists them (what wall_status takes
  // as its scan); nothing before the first scan (main loop).
  std::optional<json::Value> latest_scan() const;
  // Called on the main loop after each successful scan with those devices.
  using Scanned = std::function<void(const json::Value& scan)>;
  void on_scan(Scanned scanned);
  // What a scan found (main loop): taken into the roster after the scans before it.
  void found(const json::Value& devices);

  struct State;

 private:
  std::shared_ptr<State> state_;
  guint timer_ = 0;
};

}  // namespace velmora::serve
