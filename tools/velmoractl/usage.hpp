// SPDX-License-Identifier: MIT
#pragma once
// The command line's grammar errors, told as git tells them: the word that is wrong, the nearest
// word that is right, and exit status 2; and `velmoractl help [SUBCOMMAND...]`.

#include <CLI/CLI.hpp>
#include <optional>

namespace velmora::cli {

// Parses the arguments into `app`. Returns the exit status when parsing already ended the run
// (help, version, or a usage error, told on standard error), nothing when a subcommand ran.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv);

// `velmoractl help [SUBCOMMAND...]`: the help of the program or of that subcommand.
class Cli;
void add_help_subcommand(CLI::App& app, Cli& cli);

}  // namespace velmora::cli
