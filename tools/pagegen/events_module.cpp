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

std::string events_module() {
  std::string constants;
  json::Array declared;
  for (const events::EventType& event : events::event_types()) {
    constants +=
        "export const " + constant_for(event.name) + " = " + json::quote(event.name) + ";\n";
    json::Array payload(event.payload.begin(), event.payload.end());
    declared.push_back(json::Record{{"name", event.name}, {"payload", std::move(payload)}});
  }
  std::string text =
      "// Written at build time by velmora-pagegen from the events the commands declare\n"
      "// (src/commands/events.cpp); edit those declarations, not this file.\n"
      "// The page subscribes by these names: an event renamed there fails this import at once.\n";
  text += constants;
  text += "\n// Each declared event's name and the members of its payload, in declaration order.\n";
  text += kEventsIntro;
  text += json::write_pretty(declared);
  text +=
      ";\n\n"
      "export const EVENT_TYPES = Object.freeze(\n"
      "  declared.map((event) => Object.freeze({ ...event, payload: Object.freeze(event.payload) "
      "})),\n"
      ");\n";
  return text;
}

}  // namespace velmora::pagegen
