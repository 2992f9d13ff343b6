#include "settings_module.hpp"

#include "common/json.hpp"
#include "protocol/settings.hpp"

namespace velmora::pagegen {

std::string input_id_for(std::string_view command) {
  constexpr std::string_view kSet = "SET_";
  if (command.starts_with(kSet)) command.remove_prefix(kSet.size());
  std::string id = "cfg-";
  for (char c : command) {
    if (c == '_')
      id += '-';
    else if (c >= 'A' && c <= 'Z')
      id += static_cast<char>(c - 'A' + 'a');
    else
      id += c;
  }
  return id;
}

std::vector<PageSetting> page_settings() {
  std::vector<PageSetting> rows;
  for (const protocol::Setting& setting : protocol::settings)
    rows.push_back({input_id_for(setting.command), setting.command, setting.key,
                    protocol::value_kind_name(setting.kind()), setting.field_name()});
  return rows;
}

std::string settings_module() {
  json::Record table;
  for (const PageSetting& row : page_settings())
    table.push_back({row.input_id, json::Record{{"command", row.command},
                                                {"key", row.key},
                                                {"kind", row.kind},
                                                {"field", row.field}}});
  std::string text =
      "// Written at build time by velmora-pagegen from the protocol's table of settings "
      "(src/protocol);\n"
      "// edit that table, not this file.\n"
      "// Each setting's input id -> the device command its apply button sends, the member that\n"
      "// carries the value, the value's kind on the device and the configuration record's field\n"
      "// it sets. The labels are index.html's.\n";
  text += kTableIntro;
  text += json::write_pretty(table);
  text +=
      ";\n\n"
      "export const SETTINGS = Object.freeze(\n"
      "  Object.fromEntries(Object.entries(table).map(([id, row]) => [id, "
      "Object.freeze(row)])),\n"
      ");\n";
  return text;
}

}  // namespace velmora::pagegen
