// SPDX-License-Identifier: MIT
#pragma once
// The console's command table: every command of every role, registered in one place.

#include "commands/command_table.hpp"

namespace velmora {

// Each role registers its commands from its own file in this folder.
void register_discovery_commands(CommandTable& table);  // scan_devices
void register_link_commands(CommandTable& table);       // send_tcp_command, send_tcp_query,
                                                   // broadcast_global_command, send_device_config,
                                                   // check_device_address, check_device_command
void register_snapshot_commands(CommandTable& table);  // save_snapshot, load_snapshot,
                                                       // list_snapshots, import_snapshot,
                                                       // apply_snapshot
void register_slicing_commands(CommandTable& table);   // slice_video, tile_plan, video_preview
void register_transfer_commands(CommandTable& table);  // send_file_to_device
void register_workflow_commands(CommandTable& table);  // distribute_video, cancel_job
// wall_groups, wall_status, wall_record, wall_reset, restore_wall; registered after the others,
// whose device changes it notes in the wall record.
void register_wall_commands(CommandTable& table);

// Every command of every role.
void register_all_commands(CommandTable& table);

}  // namespace velmora
