// SPDX-License-Identifier: MIT
// One discovery reply datagram, as a device on the LAN may send it: either ignored (not UTF-8,
// not exactly one JSON value) or listed, and a listed device always writes out as the seven
// members the page reads, in order, as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "discovery/discovery.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  // The scan receives into a 1024-byte buffer: longer datagrams arrive cut.
  std::string_view bytes(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
  const auto device = discovery::decode_reply("10.77.0.2", bytes);

  // Listed exactly when the bytes are UTF-8 and one JSON value.
  const bool parses = is_valid_utf8(bytes) && json::parse(bytes).ok();
  require(device.has_value() == parses);
  if (!device) return 0;
  require(device->ip == "10.77.0.2");

  const std::string written = json::write_compact(discovery::to_json(*device));
  auto again = json::parse(written);
  require(again.ok());
  const json::Node& node = *again;
  require(node.kind == json::Node::Kind::object && node.members.size() == 7);
  static constexpr std::string_view kNames[] = {"ip",       "group",    "row",  "col",
                                                "isMaster", "blendPct", "gamma"};
  for (std::size_t i = 0; i < 7; ++i) require(node.members[i].first == kNames[i]);

  // The first valid reply from an address wins; a second one changes nothing.
  discovery::DeviceList list;
  require(list.add_reply("10.77.0.2", bytes));
  require(!list.add_reply("10.77.0.2", R"({"group":99})"));
  require(list.devices().size() == 1 && list.devices()[0] == *device);
  return 0;
}
