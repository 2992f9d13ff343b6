# SPDX-License-Identifier: MIT
# Fuzz targets for what a device on the LAN can send the console, and for the simulator's own
# parser (tests trust it to judge what the console sends). Included by fuzz/CMakeLists.txt.
velmora_fuzz_target(discovery_reply_fuzz SOURCES discovery_reply_fuzz.cpp
                    LIBS velmora_discovery)
velmora_fuzz_target(query_reply_fuzz SOURCES query_reply_fuzz.cpp
                    LIBS velmora_link)
velmora_fuzz_target(devsim_command_fuzz SOURCES devsim_command_fuzz.cpp LIBS velmora_devsim_core)
