#include "protocol/settings.hpp"

namespace velmora::protocol {

const Setting* find_setting(std::string_view command) {
  for (const Setting& setting : settings)
    if (setting.command == command) return &setting;
  return nullptr;
}

const Setting* setting_for_field(std::size_t field) {
  for (const Setting& setting : settings)
    if (setting.field == field) return &setting;
  return nullptr;
}

}  // namespace velmora::protocol
