#include "commands/catalogue.hpp"

#include "commands/events.hpp"

namespace velmora {

json::Value command_catalogue(const CommandTable& table) {
  json::Array commands;
  for (const Command& command : table.commands()) {
    json::Array keys(command.keys.begin(), command.keys.end());
    json::Record entry{{"name", command.name},
                       {"keys", std::move(keys)},
                       {"run", command.run == Run::background ? "background" : "inline"},
                       {"description", command.description}};
    const auto emits = events::emitted_by(command.name);
    if (!emits.empty()) entry.push_back({"emits", json::Array(emits.begin(), emits.end())});
    commands.emplace_back(std::move(entry));
  }
  return json::Value(std::move(commands));
}

json::Value event_catalogue() {
  json::Array types;
  for (const events::EventType& event : events::event_types()) {
    json::Record entry{{"name", event.name},
                       {"payload", json::Array(event.payload.begin(), event.payload.end())},
                       {"commands", json::Array(event.commands.begin(), event.commands.end())}};
    if (!event.stages.empty())
      entry.push_back({"stages", json::Array(event.stages.begin(), event.stages.end())});
    types.emplace_back(std::move(entry));
  }
  return json::Value(std::move(types));
}

}  // namespace velmora
