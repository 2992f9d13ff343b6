// SPDX-License-Identifier: MIT
#pragma once
// Finding the playback devices: one UDP broadcast probe, replies collected for a fixed window,
// one DeviceInfo per replying address in the order of their first valid replies.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "protocol/ports.hpp"

namespace velmora::discovery {

struct DeviceInfo {
  std::string ip;
  std::int32_t group = 1;
  std::int32_t row = 1;
  std::int32_t col = 1;
  bool isMaster = false;
  std::int32_t blendPct = 20;
  double gamma = 2.2;
  bool operator==(const DeviceInfo&) const = default;
};

// ---------------------------------------------------------------- pure rules

// Reads one reply datagram from `source_ip`. Returns nothing when the bytes are not UTF-8 or
// not exactly one JSON value; otherwise the device, members that are absent or of another
// kind taking their defaults (a reply that is not an object gives every default).
std::optional<DeviceInfo> decode_reply(std::string_view source_ip, std::string_view bytes);

// The devices found so far, in the order of their first valid replies.
class DeviceList {
 public:
  // Adds the reply's device unless it is invalid or its address is already listed (the first
  // valid reply from an address wins). True when a device was added.
  bool add_reply(std::string_view source_ip, std::string_view bytes);
  const std::vector<DeviceInfo>& devices() const { return devices_; }
  std::vector<DeviceInfo> take() && { return std::move(devices_); }

 private:
  std::vector<DeviceInfo> devices_;
  // The addresses listed, so that a burst of thousands of replies is taken in linear time.
  std::unordered_set<std::string> addresses_;
};

// {"ip":…,"group":…,"row":…,"col":…,"isMaster":…,"blendPct":…,"gamma":…} in that order.
json::Value to_json(const DeviceInfo& device);
json::Value to_json(const std::vector<DeviceInfo>& devices);
// Reads back what `to_json` wrote (as an object, every member required, or an array of the seven
// values): the reader's "missing field `row`", "invalid type: …" on anything else.
Outcome<DeviceInfo> decode_device(const json::Node& node);

// ---------------------------------------------------------------- the scan

using protocol::probe_text;

struct ScanOptions {
  // Where the probe goes; tests in a namespace may aim elsewhere.
  std::string address{protocol::limited_broadcast_address};
  std::uint16_t port = protocol::discovery_port;
  std::chrono::milliseconds window{1500};
  std::chrono::milliseconds receive_timeout{1500};
  // Asked of the kernel so that a burst of a few hundred replies is not dropped; the kernel
  // may grant less (net.core.rmem_max).
  int receive_buffer_bytes = 4 * 1024 * 1024;
};

struct ScanResult {
  std::vector<DeviceInfo> devices;
  int receive_buffer_bytes = 0;  // what the kernel reported after the request (0: unknown)
};

// Failures: "绑定 UDP 失败：{}", or the system error text alone (broadcast permission, receive
// time-out, sending the probe). After the probe has left the scan always succeeds.
Outcome<ScanResult> scan(const ScanOptions& options = {});

}  // namespace velmora::discovery
