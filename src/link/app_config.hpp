#pragma once
// The configuration record a caller pushes to one device, and the "SET_CONFIG" device command
// built from it.

#include <array>
#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace velmora::link {

struct AppConfig {
  std::int32_t matrix_rows = 0;
  std::int32_t matrix_cols = 0;
  std::int32_t self_row = 0;
  std::int32_t self_col = 0;
  std::int32_t blend_percentage = 0;
  bool enable_feather = false;
  bool show_red_zone = false;
  float color_r = 0;
  float color_g = 0;
  float color_b = 0;
  float brightness = 0;
  float gamma = 0;
  std::int32_t group_id = 0;
  std::int32_t play_mode = 0;
  std::int32_t startup_mode = 0;
  bool auto_start = false;
  bool operator==(const AppConfig&) const = default;
};

// Reads the record from a JSON object (each of the sixteen fields exactly once, other members
// ignored) or from an array of the sixteen values in field order.
json::Decoded<AppConfig> decode_app_config(const json::Node& node);

// The message object, members sorted by name. `auto_start` has no member in it: devices take
// that setting through its own single-parameter command.
json::Value set_config_message(const AppConfig& config);

// The compact message text, without the line feed the link appends.
std::string set_config_text(const AppConfig& config);

}  // namespace velmora::link
