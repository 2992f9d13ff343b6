// SPDX-License-Identifier: MIT
#pragma once
// The service's HTTP API as an OpenAPI 3.1 document, written from the command table and the
// declared events, so that it names every command, argument, event, state and kind there is.

#include <string_view>

#include "commands/command_table.hpp"
#include "common/json.hpp"

namespace velmora {

// The document `GET /api/v1/openapi.json` answers; `version` is the program's.
json::Value openapi_document(const CommandTable& table, std::string_view version);

}  // namespace velmora
