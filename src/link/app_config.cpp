#include "link/app_config.hpp"

#include "protocol/settings_json.hpp"

namespace velmora::link {

Outcome<AppConfig> decode_app_config(const json::Node& node) {
  static const auto fields = protocol::record_specs<float>();
  return json::decode_record<AppConfig>(node, "AppConfig", fields);
}

json::Value set_config_message(const AppConfig& config) {
  return protocol::set_config_object(config);
}

std::string set_config_text(const AppConfig& config) {
  return json::write_compact(set_config_message(config));
}

}  // namespace velmora::link
