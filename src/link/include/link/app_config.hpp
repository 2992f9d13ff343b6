// SPDX-License-Identifier: MIT
#pragma once
// The configuration record a caller pushes to one device, and the "SET_CONFIG" device command
// built from it. Fields, names and the message's members come from the protocol's table.

#include <string>

#include "common/json.hpp"
#include "protocol/settings.hpp"

namespace velmora::link {

// The sixteen fields, gains, brightness and gamma in single precision.
using AppConfig = protocol::DeviceSettings<float>;

// Reads the record from a JSON object (each of the sixteen fields exactly once, other members
// ignored) or from an array of the sixteen values in field order.
Outcome<AppConfig> decode_app_config(const json::Node& node);

// The message object, members sorted by name. `auto_start` has no member in it: devices take
// that setting through its own single-parameter command.
json::Value set_config_message(const AppConfig& config);

// The compact message text, without the line feed the link appends.
std::string set_config_text(const AppConfig& config);

}  // namespace velmora::link
