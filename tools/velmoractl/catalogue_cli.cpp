// SPDX-License-Identifier: MIT
// `velmoractl commands` and `velmoractl events`: the command table and the events its commands
// emit, as the service lists them at GET /api/v1/commands and GET /api/v1/event-types.
#include <memory>

#include "cli.hpp"
#include "commands/catalogue.hpp"
#include "commands/events.hpp"

namespace velmora::cli {

namespace {

std::string joined(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::string_view name : names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

void print_commands(const CommandTable& table) {
  for (const Command& command : table.commands()) {
    std::string keys;
    for (const auto& key : command.keys) keys += (keys.empty() ? "" : ", ") + key;
    print_line(command.name + " {" + keys + "}" +
               (command.run == Run::background ? "  (background)" : ""));
    print_line("    " + command.description);
    if (const auto emits = events::emitted_by(command.name); !emits.empty())
      print_line("    emits: " + joined(emits));
  }
}

void print_events() {
  for (const events::EventType& event : events::event_types()) {
    print_line(std::string(event.name) + " {" + joined(event.payload) + "}");
    print_line("    " + std::string(event.description));
    print_line("    emitted by: " + joined(event.commands));
    if (!event.stages.empty()) print_line("    stages: " + joined(event.stages));
  }
}

}  // namespace

void add_catalogue_subcommands(CLI::App& app, Cli& cli) {
  auto* commands = app.add_subcommand("commands", "List the backend commands and their events");
  auto commands_json = std::make_shared<bool>(false);
  commands->add_flag("--json", *commands_json,
                     "Print the list as GET /api/v1/commands answers it (one line of JSON)");
  commands->callback([&cli, commands_json] {
    if (*commands_json)
      print_line(json::write_compact(command_catalogue(cli.table())));
    else
      print_commands(cli.table());
  });

  auto* events = app.add_subcommand(
      "events", "List the events the commands emit: name, payload members, emitting commands");
  auto events_json = std::make_shared<bool>(false);
  events->add_flag("--json", *events_json,
                   "Print the list as GET /api/v1/event-types answers it (one line of JSON)");
  events->callback([events_json] {
    if (*events_json)
      print_line(json::write_compact(event_catalogue()));
    else
      print_events();
  });
}

}  // namespace velmora::cli
