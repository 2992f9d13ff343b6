// SPDX-License-Identifier: MIT
#pragma once
// What a front end (the window, the command line) provides to the commands it runs.

#include <filesystem>
#include <string_view>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace velmora {

class Host {
 public:
  virtual ~Host() = default;

  // Sends a named event to every listener. May be called from any thread; a failure to deliver
  // is the front end's to swallow: emitting commands carry on.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;

  // The application's resource directory (the window's rule for the installed package).
  virtual Outcome<std::filesystem::path> resource_dir() const = 0;

  // The per-user data directory (snapshots live in its "snapshots" folder).
  virtual Outcome<std::filesystem::path> data_dir() const = 0;

  // Tells the operator of a problem beside a command's own answer (the wall record could not be
  // written), from any thread. By default a line on standard error: the command line's own, the
  // log of the window and of the service.
  virtual void report(std::string_view text);
};

// The snapshots folder of the host's data directory, where save_snapshot writes and the window's
// dialogs start.
Outcome<std::filesystem::path> snapshots_folder(const Host& host);

// The host both front ends use outside tests: paths from the process environment, events to a
// sink the front end supplies.
class ProcessHost : public Host {
 public:
  Outcome<std::filesystem::path> resource_dir() const override;
  Outcome<std::filesystem::path> data_dir() const override;
};

}  // namespace velmora
