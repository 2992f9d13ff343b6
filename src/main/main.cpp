// SPDX-License-Identifier: MIT
// Velmora Console: the window, the embedded page and the nine backend commands.
#include "commands/registry.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  velmora::shell::Shell shell;
  if (auto status = shell.init(argc, argv)) return *status;
  velmora::register_all_commands(shell.commands());
  shell.run();
}
