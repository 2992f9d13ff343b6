#include <array>
#include <cstdint>
#include <optional>

#include "common/utf8.hpp"
#include "discovery/discovery.hpp"

namespace velmora::discovery {

namespace {

// Of repeated members the last one counts, as everywhere the console turns a parsed object into
// values.
const json::Node* find_last(const json::Node& object, std::string_view name) {
  const json::Node* found = nullptr;
  for (const auto& [key, value] : object.members)
    if (key == name) found = &value;
  return found;
}

// A JSON integer within the signed 64-bit range, its low 32 bits read as two's complement.
// Fractions, exponents (even 2.0), strings and integers beyond int64 keep the default.
void read_integer(const json::Node& reply, std::string_view name, std::int32_t& field) {
  const json::Node* member = find_last(reply, name);
  if (member == nullptr || member->kind != json::Node::Kind::integer) return;
  field = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(member->integer)));
}

}  // namespace

std::optional<DeviceInfo> decode_reply(std::string_view source_ip, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  const json::Node& reply = *parsed;

  DeviceInfo device;
  device.ip = std::string(source_ip);
  if (reply.kind != json::Node::Kind::object) return device;
  read_integer(reply, "group", device.group);
  read_integer(reply, "row", device.row);
  read_integer(reply, "col", device.col);
  read_integer(reply, "blendPct", device.blendPct);
  if (const json::Node* master = find_last(reply, "isMaster");
      master != nullptr && master->kind == json::Node::Kind::boolean)
    device.isMaster = master->boolean;
  if (const json::Node* gamma = find_last(reply, "gamma"); gamma != nullptr) {
    if (auto value = json::as_f64(*gamma)) device.gamma = *value;
  }
  return device;
}

bool DeviceList::add_reply(std::string_view source_ip, std::string_view bytes) {
  std::string address(source_ip);
  if (addresses_.contains(address)) return false;
  auto device = decode_reply(source_ip, bytes);
  if (!device) return false;
  addresses_.insert(std::move(address));
  devices_.push_back(std::move(*device));
  return true;
}

json::Value to_json(const DeviceInfo& device) {
  return json::Record{
      {"ip", device.ip},       {"group", device.group},       {"row", device.row},
      {"col", device.col},     {"isMaster", device.isMaster}, {"blendPct", device.blendPct},
      {"gamma", device.gamma},
  };
}

Outcome<DeviceInfo> decode_device(const json::Node& node) {
  using json::field;
  static const std::array<json::FieldSpec<DeviceInfo>, 7> fields{
      field("ip", &DeviceInfo::ip, json::as_string),
      field("group", &DeviceInfo::group, json::as_i32),
      field("row", &DeviceInfo::row, json::as_i32),
      field("col", &DeviceInfo::col, json::as_i32),
      field("isMaster", &DeviceInfo::isMaster, json::as_bool),
      field("blendPct", &DeviceInfo::blendPct, json::as_i32),
      field("gamma", &DeviceInfo::gamma, json::as_f64),
  };
  return json::decode_record<DeviceInfo>(node, "DeviceInfo", fields);
}

json::Value to_json(const std::vector<DeviceInfo>& devices) {
  json::Array array;
  array.reserve(devices.size());
  for (const DeviceInfo& device : devices) array.push_back(to_json(device));
  return array;
}

}  // namespace velmora::discovery
