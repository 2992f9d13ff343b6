#include "commands/command_table.hpp"

#include <system_error>

#include "common/sys_error.hpp"

namespace velmora {

Outcome<std::thread> start_system_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return fail(system_error_text(error.code().value()));
  }
}

std::string_view face_name(Face face) {
  switch (face) {
    case Face::window:
      return "window";
    case Face::http:
      return "http";
    case Face::osc:
      return "osc";
    case Face::local:
      return "cli";
  }
  return "cli";
}

void CommandTable::add(Command command) {
  commands_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  for (const Command& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

Command* CommandTable::find(std::string_view name) {
  for (Command& command : commands_)
    if (command.name == name) return &command;
  return nullptr;
}

Outcome<Arguments> arguments_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return fail(json::describe_at(parsed.failure(), text), FailureKind::invalid_argument);
  return Arguments{*std::move(parsed)};
}

Outcome<Arguments> arguments_from_value(const json::Value& args) {
  return arguments_from_text(json::write_compact(args));
}

std::string outcome_line(const CommandOutcome& outcome) {
  if (outcome) return json::write_compact(json::Record{{"ok", outcome.value()}});
  return json::write_compact(json::Record{{"error", outcome.error()}});
}

}  // namespace velmora
