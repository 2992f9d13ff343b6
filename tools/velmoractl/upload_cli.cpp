// SPDX-License-Identifier: MIT
// `velmoractl upload IP FILE`: sends a file to a device and waits for its storage confirmation.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli.hpp"
#include "commands/events.hpp"
#include "progress_meter.hpp"

namespace velmora::cli {

namespace {

// Shows the events as they come: a bar redrawn in place on a terminal, one line per event
// otherwise. Called on the uploading thread only, so it keeps its state unguarded.
class UploadView {
 public:
  explicit UploadView(bool terminal) : terminal_(terminal) {
    meter_.start(ProgressMeter::Clock::now());
  }

  void show(const json::Value& payload) {
    const auto* object = payload.get_if<json::Object>();
    if (object == nullptr) return;
    const std::uint64_t current = member_u64(*object, "current");
    const std::uint64_t total = member_u64(*object, "total");
    const std::string message = member_text(*object, "message");
    if (!terminal_) {
      print_error(progress_plain_line(message, current, total));
      return;
    }
    if (message != last_message_) {
      // Each new step gets a line of its own above the bar.
      end_bar();
      print_error(message);
      last_message_ = message;
      // A step that follows one which sent every byte is the wait for the device's
      // confirmation; the bar has said it all.
      confirming_ = all_sent_;
    }
    all_sent_ = total > 0 && current == total;
    if (confirming_) return;
    const auto reading = meter_.update(current, total, ProgressMeter::Clock::now());
    // The figures take about 60 columns; the bar gets what is left, within reason.
    const int bar = std::clamp(terminal_columns() - 62, 10, 50);
    const std::string line = "\r" + progress_bar_line(reading, bar) + "\x1b[K";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    bar_open_ = true;
  }

  void end_bar() {
    if (!bar_open_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    bar_open_ = false;
  }

 private:
  bool terminal_;
  bool bar_open_ = false;
  bool confirming_ = false;
  bool all_sent_ = false;  // the last event had every byte sent
  std::string last_message_;
  ProgressMeter meter_;
};

}  // namespace

void add_upload_subcommand(CLI::App& app, Cli& cli) {
  auto* upload =
      app.add_subcommand("upload", "Send a file to a device and wait until it has stored it");
  auto ip = std::make_shared<std::string>();
  auto file = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  upload->add_option("IP", *ip, "The device's address, e.g. 192.168.1.20")->required();
  upload->add_option("FILE", *file, "The local file; the device stores it under its name")
      ->required();
  upload->add_flag("--json", *as_json,
                   "Print the events and the outcome as JSON lines, like `invoke`");
  upload->footer(
      "Progress goes to standard error: a bar with bytes, percentage, rate and time left when it "
      "is a\n"
      "terminal, one line per progress event otherwise. Standard output gets one line once the\n"
      "file is stored.\n"
      "Exit status: 0 once the device confirmed that the file is stored, 1 for any failure (the\n"
      "message goes to standard error), 2 for a usage error.");
  upload->callback([&cli, ip, file, as_json] {
    const json::Value args = json::Object{{"filePath", *file}, {"ip", *ip}};
    if (*as_json) {
      auto outcome = cli.run(
          "send_file_to_device", args, [](std::string_view event, const json::Value& payload) {
            print_line(json::write_compact(
                json::Record{{"event", std::string(event)}, {"payload", payload}}));
          });
      if (outcome) {
        print_line(json::write_compact(json::Record{{"ok", outcome.value()}}));
      } else {
        print_line(json::write_compact(json::Record{{"error", outcome.error()}}));
        // Standard error carries the message in every mode; scripts reading stdout see JSON only.
        print_failure("upload", *file + " to " + *ip, failure_text(outcome.failure()));
      }
      cli.exit_code = exit_status_for(outcome);
      return;
    }
    UploadView view(stderr_is_terminal());
    auto outcome = cli.run("send_file_to_device", args,
                           [&view](std::string_view event, const json::Value& payload) {
                             if (event == events::kUploadProgress) view.show(payload);
                           });
    view.end_bar();
    if (outcome) {
      const auto* text = outcome.value().get_if<std::string>();
      print_line("Stored " + *file + " on " + *ip + ": " +
                 (text != nullptr ? *text : json::write_compact(outcome.value())));
      cli.exit_code = 0;
    } else {
      print_failure("upload", *file + " to " + *ip, failure_text(outcome.failure()));
      cli.exit_code = exit_status_for(outcome);
    }
  });
}

}  // namespace velmora::cli
