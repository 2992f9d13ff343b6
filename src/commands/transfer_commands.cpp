#include "commands/registry.hpp"

namespace velmora {

// Registered once the transfer role is built.
void register_transfer_commands(CommandTable& /*table*/) {}

}  // namespace velmora
