#include "commands/registry.hpp"

namespace velmora {

// Registered once the slicing role is built.
void register_slicing_commands(CommandTable& /*table*/) {}

}  // namespace velmora
