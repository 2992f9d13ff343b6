// velmoractl watch: scans again and again and shows how the wall changes.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "cli.hpp"
#include "json_view.hpp"
#include "report.hpp"
#include "watch_view.hpp"
#include "workflow_text.hpp"

namespace velmora::cli {

namespace {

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

void run_watch(Cli& cli, const WatchOptions& options) {
  const bool table = !options.json && stdout_is_terminal();
  auto declared = cli.run("device_fields", json::Object{});
  if (!declared) {
    print_error("velmoractl watch: " + declared.error());
    cli.exit_code = 1;
    return;
  }
  const auto fields = shown_fields(*declared, FieldsOf::scan);
  json::Array previous;
  cli.exit_code = 0;
  for (int pass = 1; options.count <= 0 || pass <= options.count; ++pass) {
    const auto started = std::chrono::steady_clock::now();
    auto devices = scan(cli);
    if (!devices) {
      print_error("velmoractl watch: " + devices.error());
      cli.exit_code = 1;
      return;
    }
    json::Array current;
    for (const auto& device : items_at(*devices))
      if (!options.group || i32_at(device, "group") == *options.group) current.push_back(device);
    auto comparison =
        cli.run("compare_scans", json::Object{{"before", previous}, {"after", current}});
    if (!comparison) {
      print_error("velmoractl watch: " + comparison.error());
      cli.exit_code = 1;
      return;
    }
    const auto shown = watched_devices(current);
    const auto changes = watch_changes(shown, *comparison);
    if (table) {
      std::string heading = "velmoractl watch - pass " + std::to_string(pass) + " at " +
                            clock_text() + ", " + std::to_string(shown.size()) + " device" +
                            (shown.size() == 1 ? "" : "s");
      if (options.group) heading += " in group " + std::to_string(*options.group);
      std::string screen = "\x1b[H\x1b[2J" + heading + "\n\n";
      for (const auto& line : watch_table(fields, shown, changes)) screen += line + "\n";
      screen += "\n+ appeared   * changed   - vanished   (since the previous pass)\n";
      std::fwrite(screen.data(), 1, screen.size(), stdout);
      std::fflush(stdout);
    } else {
      for (const auto& change : changes) print_line(change_line(pass, change));
    }
    previous = std::move(current);
    if (options.count > 0 && pass >= options.count) break;
    const auto wait = std::chrono::duration<double>(options.interval) -
                      (std::chrono::steady_clock::now() - started);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
}

void add_watch(CLI::App& app, Cli& cli) {
  auto options = std::make_shared<WatchOptions>();
  auto* command = app.add_subcommand("watch", "Scan again and again and show how the wall changes");
  command->add_option("--group", options->group, "Show only this group");
  command->add_option("--interval", options->interval, "Seconds from one scan's start to the next")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  command->add_option("--count", options->count, "Stop after this many scans (0: never)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  command->add_flag("--json", options->json, "JSON lines even on a terminal");
  command->footer(
      "On a terminal: a table of the wall (address, group, position, master, blend, gamma),\n"
      "redrawn after every scan, marking devices that appeared (+), changed (*) or vanished (-)\n"
      "since the previous scan. Otherwise one JSON line per change:\n"
      "  "
      "{\"pass\":N,\"change\":\"appeared|changed|vanished\",\"device\":{...}[,\"before\":{...}]}\n"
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
