// SPDX-License-Identifier: MIT
#pragma once
// The command table and its declared events as JSON, written once for every face that lists
// them (`GET /api/v1/commands`, `GET /api/v1/event-types`, `velmoractl commands|events --json`).

#include "commands/command_table.hpp"
#include "common/json.hpp"

namespace velmora {

// [{"name","keys":[…],"run":"inline"|"background","description"[,"emits":[event names]]}…]
json::Value command_catalogue(const CommandTable& table);

// [{"name","payload":[member names],"commands":[names][,"stages":[the values of "stage"]]}…]
json::Value event_catalogue();

}  // namespace velmora
