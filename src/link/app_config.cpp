#include "link/app_config.hpp"

#include <array>

namespace velmora::link {

json::Decoded<AppConfig> decode_app_config(const json::Node& node) {
  using json::field;
  static const std::array<json::FieldSpec<AppConfig>, 16> fields{
      field("matrix_rows", &AppConfig::matrix_rows, json::as_i32),
      field("matrix_cols", &AppConfig::matrix_cols, json::as_i32),
      field("self_row", &AppConfig::self_row, json::as_i32),
      field("self_col", &AppConfig::self_col, json::as_i32),
      field("blend_percentage", &AppConfig::blend_percentage, json::as_i32),
      field("enable_feather", &AppConfig::enable_feather, json::as_bool),
      field("show_red_zone", &AppConfig::show_red_zone, json::as_bool),
      field("color_r", &AppConfig::color_r, json::as_f32),
      field("color_g", &AppConfig::color_g, json::as_f32),
      field("color_b", &AppConfig::color_b, json::as_f32),
      field("brightness", &AppConfig::brightness, json::as_f32),
      field("gamma", &AppConfig::gamma, json::as_f32),
      field("group_id", &AppConfig::group_id, json::as_i32),
      field("play_mode", &AppConfig::play_mode, json::as_i32),
      field("startup_mode", &AppConfig::startup_mode, json::as_i32),
      field("auto_start", &AppConfig::auto_start, json::as_bool),
  };
  return json::decode_record<AppConfig>(node, "AppConfig", fields);
}

namespace {
// The message carries each single-precision field widened to double and written in the
// shortest form for the double: 2.2f goes out as 2.200000047683716, which devices read back
// as exactly the value the record held.
double widen(float value) {
  return static_cast<double>(value);
}
}  // namespace

json::Value set_config_message(const AppConfig& c) {
  // A generic object: the writer orders the members by name, whatever the order here.
  return json::Object{
      {"cmd", "SET_CONFIG"},
      {"matrix_rows", c.matrix_rows},
      {"matrix_cols", c.matrix_cols},
      {"self_row", c.self_row},
      {"self_col", c.self_col},
      {"blend_pct", c.blend_percentage},
      {"enable_feather", c.enable_feather},
      {"show_red_zone", c.show_red_zone},
      {"color_r", widen(c.color_r)},
      {"color_g", widen(c.color_g)},
      {"color_b", widen(c.color_b)},
      {"brightness", widen(c.brightness)},
      {"gamma", widen(c.gamma)},
      {"group_id", c.group_id},
      {"play_mode", c.play_mode},
      {"startup_mode", c.startup_mode},
  };
}

std::string set_config_text(const AppConfig& config) {
  return json::write_compact(set_config_message(config));
}

}  // namespace velmora::link
