#include "vocabulary_module.hpp"

#include "commands/events.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"
#include "events_module.hpp"
#include "protocol/device_fields.hpp"
#include "settings_module.hpp"

namespace velmora::pagegen {

std::string kind_constant_for(std::string_view kind) {
  return "KIND_" + constant_for(kind);
}

std::string vocabulary_module() {
  std::string text =
      "// Written at build time by velmora-pagegen from the backend's declarations (the failure\n"
      "// kinds of src/common/outcome.hpp, the cancelled text of src/commands/events); edit "
      "those,\n"
      "// not this file. The page tells a failure by its kind, never by its text.\n";
  for (FailureKind kind : failure_kinds)
    text += "export const " + kind_constant_for(kind_name(kind)) + " = " +
            json::quote(kind_name(kind)) + ";\n";
  text += "\n// What a request stopped by a cancel is answered with.\n";
  text += "export const CANCELLED_TEXT = " + json::quote(events::kCancelledText) + ";\n";
  return text;
}

std::string device_fields_module() {
  // The protocol's own records, with the setting's command turned into the page's input id.
  const json::Value table = protocol::device_fields_json();
  json::Array fields;
  for (const json::Value& declared : *table.get_if<json::Array>()) {
    json::Record field;
    for (const auto& [name, value] : *declared.get_if<json::Record>()) {
      if (name == "name") continue;  // velmoractl's
      if (name != "setting")
        field.push_back({name, value});
      else if (const auto* command = value.get_if<std::string>())
        field.push_back({"input", input_id_for(*command)});
      else
        field.push_back({"input", nullptr});
    }
    fields.push_back(std::move(field));
  }
  std::string text =
      "// Written at build time by velmora-pagegen from the protocol's table of device fields\n"
      "// (src/protocol/include/protocol/device_fields.hpp); edit that table, not this file.\n"
      "// The fields a scan reports (\"scan\") and a snapshot's device entry keeps "
      "(\"snapshot\"),\n"
      "// in the order the page shows them, with the label a change names each by. A field\n"
      "// without a label is named by its setting's label in index.html (\"input\").\n";
  text += kFieldsIntro;
  text += json::write_pretty(fields);
  text +=
      ";\n\n"
      "export const DEVICE_FIELDS = Object.freeze(fields.map((field) => Object.freeze(field)));\n"
      "// Row and column shown together as the device's place: \"位置 (1,2)\".\n"
      "export const POSITION_LABEL = " +
      json::quote(protocol::position_label) + ";\n";
  return text;
}

}  // namespace velmora::pagegen
