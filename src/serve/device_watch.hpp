#pragma once
// The device watch (internal to src/serve): a scan through the command table at start and at
// every interval, its findings kept in a DeviceRoster and each change handed on (the OSC
// feedback); the latest scan itself is kept for the wall record's status. Scans run in the engine;
// the roster lives on the main loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "runtime.hpp"
#include "serve/devices.hpp"

namespace velmora::serve {

class DeviceWatch {
 public:
  using Changed = std::function<void(const DeviceRoster::Change& change)>;
  DeviceWatch(Door& door, RequestLog& log, std::chrono::milliseconds interval, Changed changed);
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // The roster as GET /api/v1/devices answers it (main loop).
  json::Value devices() const;
  // The latest successful scan as scan_devices answered it; nothing before the first (main loop).
  std::optional<json::Value> latest_scan() const;
  // Called on the main loop after each successful scan with its answer.
  using Scanned = std::function<void(const json::Value& scan)>;
  void on_scan(Scanned scanned);

  struct State;

 private:
  std::shared_ptr<State> state_;
  guint timer_ = 0;
};

}  // namespace velmora::serve
