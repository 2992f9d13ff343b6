#include "events_module.hpp"

#include "commands/events.hpp"
#include "common/json.hpp"

namespace velmora::pagegen {

std::string constant_for(std::string_view event) {
  std::string name;
  for (char c : event) {
    if (c == '-')
      name += '_';
    else if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else
      name += c;
  }
  return name;
}

std::string stage_constant_for(std::string_view stage) {
  return "STAGE_" + constant_for(stage);
}

std::string events_module() {
  std::string text =
      "// Written at build time by velmora-pagegen from the events and stages the commands "
      "declare\n"
      "// (src/commands/events); edit those declarations, not this file.\n"
      "// The page subscribes by these names: an event renamed there fails this import at once.\n";
  for (const events::EventType& event : events::event_types())
    text += "export const " + constant_for(event.name) + " = " + json::quote(event.name) + ";\n";
  text +=
      "\n// The values of a \"stage\" member: a tile of a distribution passes through the first "
      "ones,\n"
      "// an upload job is connecting before it sends, and a job's final event names one of\n"
      "// FINAL_STAGES.\n";
  json::Array finals;
  for (std::string_view stage : events::page_stages())
    text += "export const " + stage_constant_for(stage) + " = " + json::quote(stage) + ";\n";
  for (std::string_view stage : events::final_stages()) finals.push_back(stage);
  text += "export const FINAL_STAGES = Object.freeze(" + json::write_compact(finals) + ");\n";
  json::Record labels;
  for (std::string_view stage : events::page_stages())
    labels.push_back({std::string(stage), events::stage_label(stage)});
  text +=
      "\n// How the operator reads each stage: a tile's in the order it passes through them, then "
      "an\n// upload job's.\n";
  text += kStageLabelsIntro;
  text += json::write_pretty(labels);
  text += ";\nexport const STAGE_LABELS = Object.freeze(labels);\n";
  return text;
}

}  // namespace velmora::pagegen
