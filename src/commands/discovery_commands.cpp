#include "commands/registry.hpp"
#include "discovery/discovery.hpp"

namespace velmora {

namespace {

CommandOutcome scan_devices(CallContext& /*ctx*/) {
  VELMORA_ASSIGN_OR_RETURN(auto found, discovery::scan());
  return discovery::to_json(found.devices);
}

}  // namespace

void register_discovery_commands(CommandTable& table) {
  table.add(in_lane(
      Lane::scan, define_command<>(
                      "scan_devices", Run::inline_call, {},
                      "Broadcast the discovery probe and list the devices that answer within 1.5 s",
                      std::function(scan_devices))));
}

}  // namespace velmora
