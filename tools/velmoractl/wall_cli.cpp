// SPDX-License-Identifier: MIT
// velmoractl wall status|restore|show|reset: the wall record the console keeps, through the
// commands the window uses (wall_groups, wall_status, restore_wall, wall_record, wall_reset).
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "cli.hpp"
#include "interrupt.hpp"
#include "json_view.hpp"
#include "wall_view.hpp"
#include "workflow_text.hpp"

namespace velmora::cli {

namespace {

// Today's date in UTC ("2027-01-03"), the record's own clock.
std::string today_utc() {
  // The date has to be in UTC because clock_text compares it with the first ten characters of each
  // recorded time: with "2027-01-03" here, a time of "2027-01-03T20:01" prints as "20:01". A local
  // date would make that match fail for part of the day.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // "2027-01-03" takes 10 characters and a terminator, so 16 leaves room to spare.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// A failure as every wall subcommand reports it: on standard error, or as {"error"} with --json;
// the exit status follows its kind.
void report_failure(Cli& cli, std::string_view subcommand, bool as_json,
                    const CommandOutcome& failed, std::string_view target = {}) {
  // The status is set before the output form is chosen, so both forms end with the same one. The
  // function returns void, which lets a callback report and leave in one `return
  // report_failure(...)`.
  cli.exit_code = exit_status_for(failed);
  // With --json the target is not printed, only the error and its kind; the text form names both
  // the subcommand and the target.
  if (as_json)
    print_line(
        json_line({{"error", failed.error()}, {"kind", std::string(kind_name(failed.kind()))}}));
  else
    print_failure("wall " + std::string(subcommand), target, failed.error());
}

// The groups to show: the one asked for, or every group of the record.
Outcome<std::vector<std::int64_t>> groups_of(Cli& cli, std::optional<std::int32_t> group) {
  // A group asked for is passed on without looking it up in the record, so this path never gives
  // an empty list. Only the listing below can.
  if (group) return std::vector<std::int64_t>{*group};
  auto listed = cli.run("wall_groups", json::Object{});
  // The error and kind are wrapped again because the listing's outcome holds a JSON value while
  // this function's holds a vector.
  if (!listed) return fail(listed.error(), listed.kind());
  std::vector<std::int64_t> groups;
  // A JSON integer may be held as signed or unsigned, so both are tried; an item that is neither
  // is skipped.
  for (const auto& item : items_at(*listed))
    if (const auto* number = item.get_if<std::int64_t>())
      groups.push_back(*number);
    else if (const auto* positive = item.get_if<std::uint64_t>())
      groups.push_back(static_cast<std::int64_t>(*positive));
  return groups;
}

// Adding the subcommand only describes it; the work happens in the callback, which scans once,
// settles the list of groups, then asks wall_status about each in turn.
void add_wall_status(CLI::App& parent, Cli& cli) {
  struct Options {
    std::optional<std::int32_t> group;
    bool files = false;
    bool json = false;
  };
  // CLI11 keeps references to these fields and fills them while parsing, long after this function
  // has returned. The callback's copy of the pointer keeps them alive until then; a local struct
  // would leave those references dangling.
  auto options = std::make_shared<Options>();
  auto* command =
      parent.add_subcommand("status", "Whether each group's wall is ready, cell by cell");
  // The optional stays empty when --group is absent, which is how groups_of knows to list them
  // all. Zero or a negative number is refused during parsing, before the callback runs.
  command->add_option("--group", options->group, "Only this group (default: every group)")
      ->check(CLI::PositiveNumber);
  command->add_flag("--files", options->files,
                    "Also ask each device's file list, so that missing tiles show");
  command->add_flag("--json", options->json, "One wall_status answer per line, as JSON");
  command->footer(
      "Scans once, then compares what the record says each device should have with what the\n"
      "scan saw. A wall is ready when every position has exactly one online device, no setting\n"
      "drifted, the expected tiles are there with their sizes (with --files) and no device missed\n"
      "the last global command. Settings neither read nor sent are listed, never counted.\n"
      "Exit status: 0 when every group shown is ready, 1 otherwise (also when the record holds no\n"
      "group), 2 for a usage error.\n\n"
      "Example: velmoractl wall status --group 1");
  command->callback([&cli, options] {
    // One scan serves every group, so all of them are judged against the same picture of the
    // network. It comes before the groups are listed, so an empty record is reported only after
    // the scan.
    auto devices = scan(cli);
    if (!devices) return report_failure(cli, "status", options->json, devices);
    auto groups = groups_of(cli, options->group);
    // report_failure takes a CommandOutcome, so the failure is moved out of the vector's outcome
    // into one of that type.
    if (!groups)
      return report_failure(cli, "status", options->json, CommandOutcome(groups.failure()));
    // An empty record counts as a failure. Without this branch the loop below would run zero
    // times, leave `ready` true and exit with 0.
    if (groups->empty()) {
      cli.exit_code = kExitFailure;
      if (options->json)
        print_line(json_line({{"error", "the wall record holds no group yet"}}));
      else
        print_error("velmoractl wall status: the wall record holds no group yet");
      return;
    }
    // Taken once, so that a run passing midnight still shortens times the same way for every
    // group.
    const std::string today = today_utc();
    bool ready = true;
    for (const std::int64_t group : *groups) {
      json::Object arguments{{"group", group}, {"devices", *devices}};
      // The key is added only when asked for; otherwise the command gets no "files" argument at
      // all.
      if (options->files) arguments["files"] = true;
      auto status = cli.run("wall_status", json::Value(arguments));
      // The first group that fails ends the run. Lines of earlier groups are already printed, and
      // later groups are not asked.
      if (!status)
        return report_failure(cli, "status", options->json, status,
                              "group " + std::to_string(group));
      // Once false, this stays false: groups that are ready, not ready, ready end with
      // kExitFailure. The lines of each are still printed, since only the flag's reading is
      // short-circuited.
      ready = ready && flag_at(*status, "ready");
      if (options->json)
        print_line(json::write_compact(*status));
      else
        print_lines(wall_status_lines(*status, today));
    }
    cli.exit_code = ready ? 0 : kExitFailure;
  });
}

// The callback runs restore_wall as a job that can be stopped, printing progress as it comes and
// the per-device lines once the job has answered.
void add_wall_restore(CLI::App& parent, Cli& cli) {
  struct Options {
    std::int32_t group = 1;
    bool dry_run = false;
    bool adopt = false;
    bool content = false;
    bool cue = false;
    bool all = false;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = parent.add_subcommand(
      "restore", "Put a group's wall back to what the record says it should be");
  command->add_option("--group", options->group, "The group to restore")
      ->required()
      ->check(CLI::PositiveNumber);
  command->add_flag("--dry-run", options->dry_run,
                    "Print what would be sent to each device, send nothing");
  command->add_flag("--adopt", options->adopt,
                    "A device now answering at a recorded position takes that position's record");
  command->add_flag("--content", options->content,
                    "Upload missing or wrong-sized tiles from the files the record names");
  command->add_flag("--cue", options->cue,
                    "Send the last global command again to each device that missed it");
  command->add_flag("--all", options->all,
                    "Send the known settings to every device of the group, drifted or not");
  command->add_flag("--json", options->json, "Print restore_wall's answer as one JSON line");
  command->footer(
      "Only known intended values are sent, and only to the devices with drift (and, with\n"
      "--adopt, to adopted devices; with --all, to every device): one SET_CONFIG when all 16 "
      "settings are known, else the\n"
      "single-setting commands. Each device's messages are printed as the JSON lines sent.\n"
      "Ctrl-C cancels: nothing more is sent, an upload under way is closed.\n"
      "Exit status: 0 when every device took what it was sent, 1 when one did not (it is named),\n"
      "2 for a usage error, 130 after Ctrl-C.\n\n"
      "Example: velmoractl wall restore --group 1 --dry-run");
  command->callback([&cli, options] {
    const json::Value arguments = json::Object{{"group", options->group},
                                               {"dryRun", options->dry_run},
                                               {"adopt", options->adopt},
                                               {"content", options->content},
                                               {"cue", options->cue}};
    // The event's name is taken from the command table, so it is not spelled out a second time
    // here. If the command is not found the name stays empty, and named events are then filtered
    // out below.
    const Command* restore = cli.table().find("restore_wall");
    const std::string progress = restore == nullptr ? std::string() : restore->progress_event;
    // With --json progress is dropped, so that standard output carries just the answer. Otherwise
    // an event with current 2 and total 5 prints as "[2/5] " and its message. The captures by
    // reference hold because the job is run within this callback.
    auto on_event = [&](std::string_view event, const json::Value& payload) {
      // The final event of the job repeats what its answer says.
      if (options->json || event != progress || member(payload, "ip") == nullptr) return;
      print_line("[" + std::to_string(u64_at(payload, "current")) + "/" +
                 std::to_string(u64_at(payload, "total")) + "] " + text_at(payload, "message"));
    };
    // Declared outside the lambda below so that it outlives the interrupt handling that refers to
    // it.
    std::stop_source stop;
    // The lambda is called on the spot to limit `interrupts` to the job: it is destroyed as the
    // job returns, before the outcome is reported, and the outcome can still be const.
    const CommandOutcome outcome = [&] {
      InterruptStopsJob interrupts(stop);
      return cli.run_job("restore_wall", arguments, stop.get_token(), on_event);
    }();
    if (!outcome)
      return report_failure(cli, "restore", options->json, outcome,
                            "group " + std::to_string(options->group));
    cli.exit_code = 0;
    if (options->json) {
      // The answer is wrapped under "ok", unlike wall status and wall show, which print theirs
      // bare; a failure has "error" instead.
      print_line(json_line({{"ok", *outcome}}));
      return;
    }
    print_lines(restore_lines(*outcome));
    const std::string summary = text_at(*outcome, "summary");
    if (!summary.empty()) print_line(summary);
  });
}

void add_wall_show(CLI::App& parent, Cli& cli) {
  struct Options {
    std::string ip;
    bool json = false;
    bool config = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = parent.add_subcommand("show", "What the record holds of one device");
  command->add_option("IP", options->ip, "The device's address")->required();
  auto* as_json =
      command->add_flag("--json", options->json, "Print wall_record's answer as one JSON line");
  // Giving both flags is a usage error. The --config branch of the callback relies on this when it
  // reports failures as plain text.
  command
      ->add_flag("--config", options->config,
                 "Print the device's known settings as a commented record for `velmoractl "
                 "config` (a setting not known takes the page's default, marked so)")
      ->excludes(as_json);
  command->footer(
      "Each setting with its value and where it came from: \"read by the scan 20:01\" for a value\n"
      "a scan reported, \"sent 20:01 from the window\" for one this console only sent (the device\n"
      "never reports it back). Times are UTC. Then the files this console stored on the device,\n"
      "its last file list and its last scan.\n"
      "Exit status: 0, or 1 when the record holds no such device.\n\n"
      "Example: velmoractl wall show 192.168.1.21");
  command->callback([&cli, options] {
    // The address is checked before either command runs; on a false answer the callback adds no
    // message of its own.
    if (!check_address(cli, "wall show", options->ip)) return;
    if (options->config) {
      auto written = cli.run("wall_config", json::Object{{"ip", options->ip}});
      if (!written) return report_failure(cli, "show", false, written, options->ip);
      cli.exit_code = 0;
      std::fputs(written->get_if<std::string>()->c_str(), stdout);
      return;
    }
    // Reached only without --config. The bare answer or the table is built from this same record.
    auto record = cli.run("wall_record", json::Object{{"ip", options->ip}});
    if (!record) return report_failure(cli, "show", options->json, record, options->ip);
    cli.exit_code = 0;
    if (options->json)
      print_line(json::write_compact(*record));
    else
      print_lines(record_lines(*record, today_utc()));
  });
}

void add_wall_reset(CLI::App& parent, Cli& cli) {
  // Shared for the same reason as the other subcommands' options: the flag is written during
  // parsing, after this function has returned.
  auto as_json = std::make_shared<bool>(false);
  auto* command =
      parent.add_subcommand("reset", "Start a fresh wall record, keeping the old one beside it");
  command->add_flag("--json", *as_json, "Print wall_reset's answer as one JSON line");
  command->footer(
      "A record the console cannot read (damaged, or written by a newer version) is never\n"
      "overwritten: wall status and wall show refuse it, naming the file, until this command\n"
      "starts a fresh one. The old file, readable or not, is renamed, not deleted; its new name\n"
      "is printed.\n\n"
      "Example: velmoractl wall reset");
  // The reset starts at once, with no question asked first.
  command->callback([&cli, as_json] {
    auto reset = cli.run("wall_reset", json::Object{});
    if (!reset) return report_failure(cli, "reset", *as_json, reset);
    cli.exit_code = 0;
    if (*as_json) {
      print_line(json::write_compact(*reset));
      return;
    }
    // The text names the earlier file only when the answer gives a name for it; an empty one
    // selects the shorter sentence.
    const std::string kept = text_at(*reset, "kept");
    print_line(kept.empty() ? "Started a fresh wall record."
                            : "Started a fresh wall record; the previous one is kept as: " + kept);
  });
}

}  // namespace

void add_wall_subcommand(CLI::App& app, Cli& cli) {
  auto* command =
      app.add_subcommand("wall", "The wall record: readiness, restoring, one device's record");
  // Exactly one subcommand must follow. A bare `velmoractl wall` is a parse error, which
  // parse_command_line reports with a pointer to --help and the usage exit status, so no callback
  // below runs.
  command->require_subcommand(1);
  add_wall_status(*command, cli);
  add_wall_restore(*command, cli);
  add_wall_show(*command, cli);
  add_wall_reset(*command, cli);
}

}  // namespace velmora::cli
