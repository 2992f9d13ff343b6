// SPDX-License-Identifier: MIT
// velmoractl watch: scans again and again and shows how the wall changes.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "json_view.hpp"
#include "report.hpp"
#include "watch_view.hpp"
#include "workflow_text.hpp"

namespace velmora::cli {

namespace {

// Scans the wall at a steady interval and shows what moved between scans, as a redrawn table on a
// terminal and as JSON lines elsewhere. Each pass takes a scan, keeps the devices of the chosen
// group and sends them with the last roster to watch_scan, whose answer gives both the next roster
// and the changes to draw. The roster is the state carried from pass to pass, so the passes must
// run in order. The option parser fills one shared options object before the callback starts the
// loop, and success or failure leaves through cli.exit_code.
struct WatchOptions {
  std::optional<std::int32_t> group;
  double interval = 2.0;
  int count = 0;
  bool json = false;
};

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// The addresses of the roster's devices that are offline.
std::vector<std::string> offline_of(const json::Value& roster) {
  std::vector<std::string> ips;
  for (const auto& entry : items_at(roster))
    if (!flag_at(entry, "online")) ips.push_back(text_at(entry, "ip"));
  return ips;
}

void run_watch(Cli& cli, const WatchOptions& options) {
  const bool table = !options.json && stdout_is_terminal();
  // The backend's roster, handed back with every scan: whether a silent device is offline yet
  // is the backend's rule, the window's and the service's too.
  json::Value roster = json::Array{};
  // Asked once, before the loop: the field list fixes the table's columns for the whole run, so a
  // failure here ends the command before the first scan.
  auto declared = cli.run("device_fields", json::Object{});
  if (!declared) {
    print_error("velmoractl watch: " + declared.error());
    cli.exit_code = 1;
    return;
  }
  const auto fields = shown_fields(*declared, FieldsOf::scan);
  cli.exit_code = 0;
  for (int pass = 1; options.count <= 0 || pass <= options.count; ++pass) {
    const auto started = std::chrono::steady_clock::now();
    auto devices = scan(cli);
    if (!devices) {
      print_error("velmoractl watch: " + devices.error());
      cli.exit_code = 1;
      return;
    }
    // The group filter runs before the comparison, so with --group a device that moves to another
    // group is no longer handed to watch_scan, just like one that stopped answering.
    json::Array current;
    for (const auto& device : items_at(*devices))
      if (!options.group || i32_at(device, "group") == *options.group) current.push_back(device);
    auto watched = cli.run("watch_scan", json::Object{{"roster", roster}, {"devices", current}});
    // Null both when the command failed and when its answer lacks a roster; the message below
    // tells the two apart.
    const json::Value* kept = watched ? member(*watched, "roster") : nullptr;
    if (kept == nullptr) {
      print_error("velmoractl watch: " +
                  (watched ? std::string("watch_scan answered no roster") : watched.error()));
      cli.exit_code = 1;
      return;
    }
    // Replaced before drawing, since the table lists the roster, silent devices included, while
    // the changes start from the current scan.
    roster = *kept;
    const auto changes = watch_changes(watched_devices(current), *watched);
    if (table) {
      const auto listed = watched_devices(items_at(roster));
      const auto offline = offline_of(roster);
      std::string heading = "velmoractl watch - pass " + std::to_string(pass) + " at " +
                            clock_text() + ", " + std::to_string(listed.size()) + " device" +
                            (listed.size() == 1 ? "" : "s");
      if (!offline.empty()) heading += " (" + std::to_string(offline.size()) + " offline)";
      if (options.group) heading += " in group " + std::to_string(*options.group);
      std::string screen = "\x1b[H\x1b[2J" + heading + "\n\n";
      for (const auto& line : watch_table(fields, listed, offline, changes)) screen += line + "\n";
      screen += "\n+ appeared   * changed   (since the previous pass)   - offline\n";
      std::fwrite(screen.data(), 1, screen.size(), stdout);
      std::fflush(stdout);
    } else {
      for (const auto& change : changes) print_line(change_line(pass, change));
    }
    // Leaves before the wait, so the last pass ends the command without one more interval.
    if (options.count > 0 && pass >= options.count) break;
    // The time already spent on the pass is taken off: with an interval of 2.0 seconds and a pass
    // of 1.6, 0.4 remain; after a pass of 2.5 the result is negative and the next scan starts at
    // once.
    const auto wait = std::chrono::duration<double>(options.interval) -
                      (std::chrono::steady_clock::now() - started);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
}

void add_watch(CLI::App& app, Cli& cli) {
  // Shared ownership keeps the options alive for the callback, which runs after this function has
  // returned. cli is held by reference and must outlive the parsing.
  auto options = std::make_shared<WatchOptions>();
  auto* command = app.add_subcommand("watch", "Scan again and again and show how the wall changes");
  command->add_option("--group", options->group, "Show only this group");
  command
      ->add_option("--interval", options->interval,
                   "Seconds from one scan's start to the next, 0 to 3600")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(seconds_range(0.0, 3600.0));
  command->add_option("--count", options->count, "Stop after this many scans (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command->add_flag("--json", options->json, "JSON lines even on a terminal");
  command->footer(
      "On a terminal: a table of the wall (address, group, position, master, blend, gamma),\n"
      "redrawn after every scan, marking devices that appeared (+) or changed (*) since the\n"
      "previous scan. A device that stops answering stays in the table with what it last\n"
      "reported, and once the console counts it offline (after two missed scans in a row, as\n"
      "the window and the service do) it is marked offline (-) until it answers again.\n"
      "Otherwise one JSON line per change:\n"
      "  "
      "{\"pass\":N,\"change\":\"appeared|changed|vanished\",\"device\":{...}[,\"before\":{...}]}\n"
      "vanished: the device went offline with this scan; appeared: first seen, or back.\n"
      "Every device of the first scan counts as appeared. A scan lasts 1.5 to 3 seconds.\n"
      "Without --count it runs until interrupted (Ctrl-C ends it at once).\n"
      "Exit status: 0 after --count scans, 1 when a scan fails.");
  command->callback([&cli, options] { run_watch(cli, *options); });
}

}  // namespace

void add_watch_subcommand(CLI::App& app, Cli& cli) {
  add_watch(app, cli);
}

}  // namespace velmora::cli
