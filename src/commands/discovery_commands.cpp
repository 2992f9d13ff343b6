#include "commands/registry.hpp"
#include "discovery/discovery.hpp"

namespace velmora {

namespace {

CommandOutcome scan_devices(CallContext& /*ctx*/) {
  auto found = discovery::scan();
  if (!found) return found.failure();
  return discovery::to_json(found->devices);
}

}  // namespace

void register_discovery_commands(CommandTable& table) {
  table.add(define_command<>(
      "scan_devices", Run::inline_call, {},
      "Broadcast the discovery probe and list the devices that answer within 1.5 s",
      std::function(scan_devices)));
}

}  // namespace velmora
