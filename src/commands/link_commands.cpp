#include "commands/registry.hpp"

namespace velmora {

// Registered once the link role is built.
void register_link_commands(CommandTable& /*table*/) {}

}  // namespace velmora
