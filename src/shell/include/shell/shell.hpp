// SPDX-License-Identifier: MIT
#pragma once
// The console's window: one GTK window holding the web view that shows the embedded page, the
// page bridge, and the event channel. `main` builds it, registers the commands and runs it.

#include <memory>
#include <optional>
#include <string>

#include "commands/command_table.hpp"
#include "commands/engine.hpp"
#include "commands/host.hpp"

namespace velmora::shell {

class Bridge;

// The host the commands see in the window: paths from the process, events to the page.
class WindowHost : public ProcessHost {
 public:
  void emit(std::string_view event, const json::Value& payload) override;
  // Set once, before the event loop starts and so before any command runs: the page's bridge
  // and the main loop's poster (the one the engine answers the window through).
  void connect(std::weak_ptr<Bridge> bridge, std::shared_ptr<Poster> loop) {
    bridge_ = std::move(bridge);
    loop_ = std::move(loop);
  }

 private:
  std::weak_ptr<Bridge> bridge_;
  std::shared_ptr<Poster> loop_;
};

class Shell {
 public:
  Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // Reads the command line and opens the display. Returns the exit status when the program ends
  // before any window exists: --help, a refused argument, or no display to open.
  std::optional<int> init(int& argc, char**& argv);

  CommandTable& commands() { return table_; }

  // Creates the window and its web view and runs the event loop. When the window closes the
  // process ends with status 0 once the engine has stopped (running jobs cancelled, at most five
  // seconds). A window that cannot be built ends it with status 101.
  [[noreturn]] void run();

 private:
  struct Window;

  WindowHost host_;
  CommandTable table_;
  bool automation_ = false;
  std::unique_ptr<Window> window_;
};

}  // namespace velmora::shell
