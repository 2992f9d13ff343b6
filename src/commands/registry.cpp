#include "commands/registry.hpp"

namespace velmora {

void register_all_commands(CommandTable& table) {
  register_discovery_commands(table);
  register_link_commands(table);
  register_snapshot_commands(table);
  register_slicing_commands(table);
  register_transfer_commands(table);
  register_workflow_commands(table);
  // Last: it adds the wall record's notes to the commands registered above.
  register_wall_commands(table);
}

}  // namespace velmora
