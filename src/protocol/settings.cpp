#include "protocol/settings.hpp"

#include <algorithm>
#include <type_traits>

#include "common/json.hpp"

namespace velmora::protocol {

namespace {

// What each record field means, in the record's order.
constexpr std::array<std::string_view, record_field_count> kFieldNotes{{
    "rows of the wall's matrix, from 1",
    "columns of the wall's matrix, from 1",
    "this device's row in the matrix, from 1",
    "this device's column in the matrix, from 1",
    "blend band width in percent of the picture, 0 to 100",
    "soften the blend band (true) or show it hard-edged (false)",
    "show the blend band in red, to line the projectors up",
    "red gain, 0 to 3",
    "green gain, 0 to 3",
    "blue gain, 0 to 3",
    "overall brightness, 0 to 3",
    "gamma curve, 0.1 to 5",
    "the group this device answers global commands for, 1 to 255",
    "0 loops one file, 1 plays the list in order, 2 stops after one file",
    "the device's start-up mode, as its firmware numbers them",
    "start playback when the device boots (sent as its own command, not with SET_CONFIG)",
}};

template <class T>
std::string value_text(T value) {
  if constexpr (std::is_same_v<T, bool>)
    return value ? "true" : "false";
  else if constexpr (std::is_same_v<T, float>)
    return json::format_f32(value);
  else
    return std::to_string(value);
}

}  // namespace

std::string commented_record(const DeviceSettings<float>& values, std::string_view heading,
                             const std::optional<std::array<bool, record_field_count>>& known) {
  std::string text;
  for (std::size_t start = 0; start < heading.size();) {
    const std::size_t end = std::min(heading.find('\n', start), heading.size());
    text += "// " + std::string(heading.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  text += "{\n";
  for (std::size_t i = 0; i < record_field_count; ++i) {
    const bool is_known = !known || (*known)[i];
    const std::string value = visit_field<float>(is_known ? values : page_defaults, i,
                                                 [](auto v) { return value_text(v); });
    text += "  // " + std::string(kFieldNotes[i]) +
            (is_known ? "" : " (not known: the page's default)") + "\n";
    text += "  " + json::quote(record_fields<float>[i].name) + ": " + value +
            (i + 1 < record_field_count ? ",\n" : "\n");
  }
  return text + "}\n";
}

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
