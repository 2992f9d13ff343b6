#include "commands/registry.hpp"

namespace velmora {

// Registered once the discovery role is built.
void register_discovery_commands(CommandTable& /*table*/) {}

}  // namespace velmora
