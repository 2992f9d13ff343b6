// SPDX-License-Identifier: MIT
// `velmoractl invoke COMMAND [ARGS]`: the machine interface outside tools rely on.
#include <iostream>
#include <iterator>

#include "cli.hpp"

namespace velmora::cli {

namespace {

std::string event_line(std::string_view event, const json::Value& payload) {
  return json::write_compact(json::Record{{"event", std::string(event)}, {"payload", payload}});
}

std::string list_commands(const CommandTable& table) {
  std::string text = "Commands:\n";
  for (const Command& command : table.commands()) {
    text += "  " + command.name;
    std::string keys;
    for (const auto& key : command.keys) keys += (keys.empty() ? "" : ", ") + key;
    text += " {" + keys + "}" + (command.run == Run::background ? "  (background)" : "") +
            "\n      " + command.description + "\n";
  }
  return text;
}

}  // namespace

void add_invoke_subcommand(CLI::App& app, Cli& cli) {
  auto* invoke =
      app.add_subcommand("invoke", "Run one backend command exactly as the window's page would");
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
      "a malformed address: the kind invalid_argument), 130 when it was cancelled, 1 otherwise;\n"
      "2 for a usage error.\n\n" +
      list_commands(cli.table()));
  invoke->callback([&cli, command, args_text] {
    std::string text = *args_text;
    if (text == "-")
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    auto args = arguments_from_text(text);
    if (!args) {
      print_error("velmoractl invoke: ARGS is not JSON: " + args.error());
      cli.exit_code = 2;
      return;
    }
    auto outcome = cli.run(*command, *args, [](std::string_view event, const json::Value& payload) {
      print_line(event_line(event, payload));
    });
    print_line(outcome_line(outcome));
    cli.exit_code = exit_status_for(outcome);
  });
}

}  // namespace velmora::cli
