// SPDX-License-Identifier: MIT
// `velmoractl invoke COMMAND [ARGS]`: the machine interface outside tools rely on.
#include <iostream>
#include <iterator>

#include "cli.hpp"
#include "common/closest_name.hpp"

namespace velmora::cli {

namespace {

// The payload is nested as JSON, not as quoted text: event "tick" with payload {"n":1} becomes
// {"event":"tick","payload":{"n":1}}. Compact form keeps one event to one line, which readers
// split on.
std::string event_line(std::string_view event, const json::Value& payload) {
  return json::write_compact(json::Record{{"event", std::string(event)}, {"payload", payload}});
}

std::string list_commands(const CommandTable& table) {
  std::string text = "Commands:\n";
  for (const Command& command : table.commands()) {
    text += "  " + command.name;
    std::string keys;
    // The separator goes in only once keys holds text, so "a" and "b" give {a, b} and a command
    // without keys shows {}.
    for (const auto& key : command.keys) keys += (keys.empty() ? "" : ", ") + key;
    text += " {" + keys + "}" + (command.run == Run::background ? "  (background)" : "") +
            "\n      " + command.description + "\n";
  }
  return text;
}

// "velmoractl invoke: 'scan_device' is not a backend command. Did you mean 'scan_devices'?"
std::string no_such_command(const CommandTable& table, std::string_view name) {
  std::vector<std::string_view> names;
  for (const Command& command : table.commands()) names.push_back(command.name);
  std::string text = "velmoractl invoke: '" + std::string(name) + "' is not a backend command.";
  // An empty result means no name was close enough, and the question is then left out.
  const std::string_view closest = closest_name(name, names, 4);
  if (!closest.empty()) text += " Did you mean '" + std::string(closest) + "'?";
  return text + " See 'velmoractl commands'.";
}

}  // namespace

void add_invoke_subcommand(CLI::App& app, Cli& cli) {
  auto* invoke =
      app.add_subcommand("invoke", "Run one backend command exactly as the window's page would");
  // CLI11 writes into these strings while parsing, after this function has returned. The
  // callback's copies of the pointers keep them alive until then.
  auto command = std::make_shared<std::string>();
  auto args_text = std::make_shared<std::string>("{}");
  invoke->add_option("COMMAND", *command, "Command name, e.g. scan_devices")->required();
  invoke->add_option("ARGS", *args_text,
                     "Arguments as one JSON object (default {}); - reads them from standard input");
  invoke->footer(
      "Output: one compact JSON object per line, flushed as it happens:\n"
      "  {\"event\":\"<name>\",\"payload\":<payload>}   for every event emitted during the call\n"
      "  {\"ok\":<success value>} or {\"error\":\"<failure text>\"}   exactly once, last\n"
      "Exit status: 0 after ok; after an error 2 when the request itself is wrong (an argument,\n"
      "a malformed address: the kind invalid_argument; a command name the table does not hold),\n"
      "130 when it was cancelled, 1 otherwise; 2 for a usage error.\n\n" +
      list_commands(cli.table()));
  // cli is captured by reference and must outlive the parse that runs this callback.
  invoke->callback([&cli, command, args_text] {
    std::string text = *args_text;
    // Standard input is read to its end before the command starts, so a pipe left open holds the
    // call back.
    if (text == "-")
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    auto args = arguments_from_text(text);
    // Text that does not parse ends here: the reason goes to standard error, no command runs and
    // no outcome line is printed.
    if (!args) {
      print_error("velmoractl invoke: ARGS is not JSON: " + args.error());
      cli.exit_code = 2;
      return;
    }
    auto outcome = cli.run(*command, *args, [](std::string_view event, const json::Value& payload) {
      print_line(event_line(event, payload));
    });
    // Printed only after run has returned, which puts the outcome below the events printed during
    // the call.
    print_line(outcome_line(outcome));
    cli.exit_code = exit_status_for(outcome);
    // A name the table does not hold is a usage error, with the nearest name that it holds.
    if (cli.table().find(*command) == nullptr) {
      // An unknown name has already gone through cli.run and printed its outcome line; this hint
      // is added on standard error, and the exit status set above is replaced.
      print_error(no_such_command(cli.table(), *command));
      cli.exit_code = kExitUsage;
    }
  });
}

}  // namespace velmora::cli
