// SPDX-License-Identifier: MIT
// velmoractl: the console's command line, over the same command table as the window.
#include <string>

#include "cli.hpp"
#include "usage.hpp"
#include "version/version.hpp"

int main(int argc, char** argv) {
  using namespace velmora::cli;
  CLI::App app{
      "velmoractl - the Velmora Console from a shell: find playback devices, command them, upload "
      "media,\n"
      "cut videos into tiles and keep configuration snapshots. Every subcommand runs the same "
      "backend\n"
      "commands as the console window.",
      "velmoractl"};
  // Exactly one subcommand must be named; none at all is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("--version", "velmoractl " + std::string(velmora::kVersion));
  // Subcommand callbacks keep a reference to this object and store their exit status in it, so it
  // has to exist before they are registered and live through the parse.
  Cli cli;
  add_invoke_subcommand(app, cli);
  add_device_subcommands(app, cli);
  add_upload_subcommand(app, cli);
  add_slice_subcommand(app, cli);
  add_distribute_subcommand(app, cli);
  add_snapshot_subcommand(app, cli);
  add_watch_subcommand(app, cli);
  add_wall_subcommand(app, cli);
  add_serve_subcommand(app, cli);
  add_catalogue_subcommands(app, cli);
  add_help_subcommand(app, cli);
  add_completion_subcommands(app, cli);
  // A value means parsing settled the exit status itself; otherwise the status left in cli counts.
  if (const auto ended = parse_command_line(app, argc, argv)) return *ended;
  return cli.exit_code;
}
