#include "devices.hpp"

#include <algorithm>
#include <ctime>

namespace velmora::serve {

std::vector<DeviceRoster::Change> DeviceRoster::record_scan(
    const std::vector<discovery::DeviceInfo>& found, std::chrono::system_clock::time_point at) {
  std::vector<Change> came, went;
  for (Seen& seen : devices_) {
    const bool answered = std::any_of(
        found.begin(), found.end(), [&](const auto& device) { return device.ip == seen.info.ip; });
    if (answered) continue;
    ++seen.missed;
    if (seen.online && seen.missed >= kMissesOffline) {
      seen.online = false;
      went.push_back(Change{seen.info.ip, false});
    }
  }
  for (const discovery::DeviceInfo& device : found) {
    auto known = std::find_if(devices_.begin(), devices_.end(),
                              [&](const Seen& seen) { return seen.info.ip == device.ip; });
    if (known == devices_.end()) {
      devices_.push_back(Seen{device, at, 0, true});
      came.push_back(Change{device.ip, true});
      continue;
    }
    if (!known->online) came.push_back(Change{device.ip, true});
    *known = Seen{device, at, 0, true};
  }
  came.insert(came.end(), went.begin(), went.end());
  return came;
}

namespace {

std::string utc_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

json::Value DeviceRoster::to_json() const {
  json::Array devices;
  for (const Seen& seen : devices_) {
    json::Value scanned = discovery::to_json(seen.info);
    json::Record record;
    if (const auto* members = scanned.get_if<json::Record>()) record = *members;
    record.push_back({"lastSeen", utc_text(seen.last_seen)});
    record.push_back({"online", seen.online});
    devices.emplace_back(std::move(record));
  }
  return devices;
}

std::vector<discovery::DeviceInfo> devices_of_scan(const json::Value& value) {
  std::vector<discovery::DeviceInfo> devices;
  const json::Node node = json::node_from(value);
  if (node.kind != json::Node::Kind::array) return devices;
  for (const json::Node& item : node.items)
    if (auto device = discovery::decode_device(item)) devices.push_back(*device);
  return devices;
}

}  // namespace velmora::serve
