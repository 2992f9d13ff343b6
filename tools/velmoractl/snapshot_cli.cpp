// SPDX-License-Identifier: MIT
// velmoractl snapshot save|list|show|apply: a group's configuration kept as a snapshot file and
// applied again, through the snapshot commands the window uses.
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli.hpp"
#include "commands/events.hpp"
#include "field_view.hpp"
#include "json_view.hpp"
#include "report.hpp"
#include "workflow_text.hpp"

namespace velmora::cli {

namespace {

// A path (anything with a "/", or a file here that is not a stored snapshot) or a stored name;
// the snapshot as load_snapshot answers it.
CommandOutcome load_snapshot_file(Cli& cli, const std::string& file) {
  // import_snapshot reads with the console's own reader, so that a FIFO or a huge file is refused
  // instead of read without end; the texts keep this command's wording: "cannot read PATH[: why]"
  // or "PATH: parse error".
  auto read_path = [&cli](const std::string& path) -> CommandOutcome {
    // Success returns the snapshot unchanged; only the error text is reworked below.
    auto read = cli.run("import_snapshot", json::Object{{"path", path}});
    if (read) return read;
    // These two prefixes have to match the start of the command's error texts exactly. If that
    // wording changes, the error falls through to the bare "cannot read" message and its reason is
    // lost.
    constexpr std::string_view kParse = "解析失败：";
    constexpr std::string_view kRead = "读取文件失败：";
    const std::string& error = read.error();
    // size() and substr both count bytes, so the multi-byte prefix is cut off whole and only the
    // detail after it remains.
    if (error.starts_with(kParse)) return fail(path + ": " + error.substr(kParse.size()));
    if (error.starts_with(kRead))
      return fail("cannot read " + path + ": " + error.substr(kRead.size()));
    return fail("cannot read " + path);
  };
  // One slash is enough to skip the stored snapshots, so "./show.json" forces the file in the
  // current directory even if a snapshot of that name is stored.
  if (file.find('/') != std::string::npos) return read_path(file);
  auto stored = cli.run("load_snapshot", json::Object{{"filename", file}});
  // The stored snapshot wins over a local file of the same name; the file is tried only after the
  // lookup fails.
  if (!stored) {
    std::error_code error;
    // The error_code overload reports a failed check as false instead of throwing. The caller then
    // gets the original lookup error, which suits a mistyped name better than a file error.
    if (std::filesystem::is_regular_file(file, error)) return read_path(file);
  }
  return stored;
}

// A snapshot's device entries, one row each (tab-separated records in a pipe), one column per
// member the entry keeps (the row and column as the position); gains and gamma as the snapshot
// stores them (single precision, shortest form).
std::vector<std::string> snapshot_device_table(Cli& cli, const json::Array& devices) {
  // The columns come from the command's field list, so none are hard-coded here. If it fails, the
  // message takes the table's place as its only line, and the caller's exit code is left alone.
  auto declared = cli.run("device_fields", json::Object{});
  if (!declared) return {"cannot list the device fields: " + declared.error()};
  const auto fields = shown_fields(*declared, FieldsOf::snapshot);
  // Narrowing to float before formatting hides the widening to double: 2.2 stored in single
  // precision reads back as about 2.20000005, yet prints as 2.2.
  const ValueStyle style{"on", "off",
                         [](double v) { return json::format_f32(static_cast<float>(v)); }};
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : devices) {
    // The address comes first and the cells follow in the order of fields. The headings below are
    // built from the same list in the same order, which keeps the columns aligned.
    std::vector<std::string> row{text_at(d, "ip")};
    for (auto& cell : field_cells(d, fields, style)) row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  std::vector<std::string> headings{"DEVICE"};
  for (const auto& name : field_names(fields)) headings.push_back(heading(name));
  return listing_lines(stdout_is_terminal(), headings, rows);
}

// The layout notes for a group's devices: what would refuse a distribution, except a blend
// disagreement (a snapshot keeps each device's own width). wall_plan adds that one last, and
// only when it leaves the common width empty.
std::vector<std::string> layout_notes(Cli& cli, const json::Value& devices, std::int32_t group) {
  // A failed plan becomes a note itself, so a save is not stopped by it.
  auto plan = cli.run("wall_plan", json::Object{{"devices", devices}, {"group", group}});
  if (!plan) return {"cannot plan the wall: " + plan.error()};
  std::vector<std::string> notes;
  for (const auto& problem : items_at(*plan, "problems"))
    if (const auto* text = problem.get_if<std::string>()) notes.push_back(*text);
  // A null blendPct marks the disagreement, whose text is then the last note. Two problems with a
  // null width thus leave one note, while a width that is set keeps both. The emptiness test comes
  // first because pop_back on an empty vector is undefined.
  const auto* blend = member(*plan, "blendPct");
  if (!notes.empty() && blend != nullptr && blend->get_if<std::nullptr_t>() != nullptr)
    notes.pop_back();
  return notes;
}

// The callback scans, lets group_snapshot shape the result, lays the user's overrides on top and
// hands it all to save_snapshot. Any failure on the way returns before the save.
void add_snapshot_save(CLI::App& parent, Cli& cli) {
  struct Options {
    std::int32_t group = 1;
    // Optional, so that an option left out can be told from one given, and the matrix size from
    // the scan then stands.
    std::optional<std::int32_t> rows;
    std::optional<std::int32_t> cols;
    std::string name;
    bool replace = false;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = parent.add_subcommand("save", "Scan and store the group's configuration");
  command->add_option("--group", options->group, "The group to record")->required();
  command
      ->add_option("--rows", options->rows,
                   "Matrix rows, from 1 (default: the largest scanned row)")
      ->check(integer_range(1, INT32_MAX));
  command
      ->add_option("--cols", options->cols,
                   "Matrix columns, from 1 (default: the largest scanned column)")
      ->check(integer_range(1, INT32_MAX));
  command->add_option("--name", options->name,
                      "Store it as NAME.json (letters, digits, CJK, space, - _ .; at most 64)");
  command->add_flag("--replace", options->replace, "Replace a stored snapshot of that name");
  command->add_flag("--json", options->json, "Print {\"ok\":...} or {\"error\":...}");
  command->footer(
      "Each device entry holds the scanned address, row, column, blend width and gamma; the scan\n"
      "does not report feathering, red zone or gains, so they are stored as the console page\n"
      "stores them (feather on, red zone off, gains and brightness 1). The gamma is the device's\n"
      "own, not a fixed 2.2, so that applying the snapshot later keeps each device's curve.\n"
      "The file's \"captured\" list names the members the scan measured; an apply sends only\n"
      "those, so it never resets feathering, red zone, gains or brightness.\n"
      "The file goes to the snapshots folder of the data directory ($XDG_DATA_HOME or\n"
      "~/.local/share, then com.velmora.console), as snapshot_YYYYMMDD_HHMMSS.json or, with\n"
      "--name, as NAME.json; a name already stored is refused unless --replace is given.\n\n"
      "Example: velmoractl snapshot save --group 1 --name \"show 1\" --replace");
  command->callback([&cli, options] {
    // Sets the exit code and prints in the chosen form. It returns void, which lets each check
    // below report and leave the callback in one statement.
    auto report_error = [&](const std::string& message) {
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", message}}));
      else
        print_error("velmoractl snapshot save: " + message);
    };
    // The scan result is used twice: for the snapshot, and for the layout notes, which look at the
    // devices as scanned.
    auto devices = scan(cli);
    if (!devices) return report_error(devices.error());
    auto taken =
        cli.run("group_snapshot", json::Object{{"devices", *devices}, {"group", options->group}});
    if (!taken) return report_error(taken.error());
    // The overrides need an object to be written into, so any other answer is refused before the
    // pointer is used.
    const auto* taken_members = taken->get_if<json::Object>();
    if (taken_members == nullptr) return report_error("group_snapshot did not answer an object");
    json::Object arguments = *taken_members;
    // Replaces the matrix size in the answer; without the option, the value from group_snapshot is
    // sent as it came.
    if (options->rows) arguments["matrixRows"] = *options->rows;
    if (options->cols) arguments["matrixCols"] = *options->cols;
    // An empty name is left out of the arguments instead of being sent as a blank one, and the
    // file then gets its timestamp name.
    if (!options->name.empty()) arguments["name"] = options->name;
    if (options->replace) arguments["replace"] = true;
    // The notes are advice: they neither stop the save nor touch the exit code. JSON mode skips
    // the planning as well, so its output stays a single line.
    if (!options->json)
      for (const auto& note : layout_notes(cli, *devices, options->group))
        print_error("note: " + note);
    // Saves a copy, because arguments is read again for the table below.
    auto saved = cli.run("save_snapshot", json::Value(arguments));
    if (!saved) return report_error(saved.error());
    cli.exit_code = 0;
    if (options->json) {
      print_line(json_line({{"ok", saved.value()}}));
      return;
    }
    // A plain string is printed without JSON quotes; an answer of another type is still shown, as
    // compact JSON.
    const auto* text = saved.value().get_if<std::string>();
    print_line(text != nullptr ? *text : json::write_compact(saved.value()));
    // Shows the devices as they were sent, without reading the file back. The temporary Value
    // lasts until the end of this statement, which covers the nested calls.
    print_lines(snapshot_device_table(cli, items_at(json::Value(arguments), "devices")));
  });
}

// Snapshots that cannot be read stay in the list with their error, and the exit code is still 0;
// only a failure to list the folder gives 1.
void add_snapshot_list(CLI::App& parent, Cli& cli) {
  // On the heap because CLI11 writes the flag, and the callback reads it, after this function has
  // returned.
  auto as_json = std::make_shared<bool>(false);
  auto* command = parent.add_subcommand("list", "List the stored snapshots, oldest first");
  command->add_flag("--json", *as_json, "One JSON line per snapshot");
  command->callback([&cli, as_json] {
    auto listed = cli.run("snapshot_folder", json::Object{});
    if (!listed) {
      print_error("velmoractl snapshot list: " + listed.error());
      cli.exit_code = 1;
      return;
    }
    const std::string folder = text_at(*listed, "folder");
    const auto& stored = items_at(*listed, "snapshots");
    const bool terminal = stdout_is_terminal();
    cli.exit_code = 0;
    if (stored.empty()) {
      // Said only to a person at a terminal; in a pipe or with --json, an empty folder gives no
      // output at all.
      if (!*as_json && terminal) print_line("No snapshots in " + folder);
      return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& entry : stored) {
      const std::string name = text_at(entry, "filename");
      // The presence of an "error" member decides, whatever its text.
      const bool readable = member(entry, "error") == nullptr;
      if (*as_json) {
        print_line(readable ? json_line({{"name", name},
                                         {"timestamp", text_at(entry, "timestamp")},
                                         {"group", integer_at(entry, "groupId")},
                                         {"rows", integer_at(entry, "matrixRows")},
                                         {"cols", integer_at(entry, "matrixCols")},
                                         {"devices", u64_at(entry, "devices")}})
                            : json_line({{"name", name}, {"error", text_at(entry, "error")}}));
        continue;
      }
      if (!readable) {
        // This row has two cells against five headings, so listing_lines has to accept rows
        // shorter than the heading.
        rows.push_back({name, "unreadable: " + text_at(entry, "error")});
        continue;
      }
      // The order of the cells must match the headings passed to listing_lines below: name, time,
      // group, matrix, devices.
      rows.push_back({name, timestamp_text(text_at(entry, "timestamp")),
                      std::to_string(integer_at(entry, "groupId")),
                      std::to_string(integer_at(entry, "matrixRows")) + " x " +
                          std::to_string(integer_at(entry, "matrixCols")),
                      std::to_string(u64_at(entry, "devices"))});
    }
    // The JSON lines were already printed inside the loop, so only the text form goes on to the
    // table.
    if (*as_json) return;
    if (terminal) print_line(folder + ":");
    print_lines(listing_lines(terminal, {"NAME", "TAKEN", "GROUP", "MATRIX", "DEVICES"}, rows));
  });
}

void add_snapshot_show(CLI::App& parent, Cli& cli) {
  auto name = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  auto* command = parent.add_subcommand("show", "Show one stored snapshot");
  command->add_option("NAME", *name, "The snapshot's file name, as `list` shows it")->required();
  command->add_flag("--json", *as_json, "Print the snapshot as one JSON object");
  command->callback([&cli, name, as_json] {
    // Asks for a stored snapshot directly, without the fallback to a file path that `snapshot
    // apply` has.
    auto loaded = cli.run("load_snapshot", json::Object{{"filename", *name}});
    if (!loaded) {
      cli.exit_code = 1;
      if (*as_json)
        print_line(json_line({{"error", loaded.error()}}));
      else
        print_failure("snapshot show", {}, loaded.error());
      return;
    }
    cli.exit_code = 0;
    if (*as_json) {
      print_line(json::write_compact(loaded.value()));
      return;
    }
    // A loaded snapshot names its members in the file's style, such as group_id and matrix_rows,
    // while `list` reads groupId and matrixRows from the folder listing. The two sets are not
    // interchangeable.
    const json::Value& config = loaded.value();
    print_line(*name + ": group " + std::to_string(integer_at(config, "group_id")) + ", " +
               std::to_string(integer_at(config, "matrix_rows")) + " x " +
               std::to_string(integer_at(config, "matrix_cols")) + " matrix, taken " +
               timestamp_text(text_at(config, "timestamp")) + " (format " +
               text_at(config, "version") + ")");
    print_lines(snapshot_device_table(cli, items_at(config, "devices")));
  });
}

// The file is loaded once, and the same snapshot value then goes to apply_snapshot, with dryRun
// deciding whether the commands are returned for printing or sent.
void add_snapshot_apply(CLI::App& parent, Cli& cli) {
  struct Options {
    std::string file;
    bool dry_run = false;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = parent.add_subcommand("apply", "Push a snapshot's settings back to its devices");
  command
      ->add_option("FILE", options->file,
                   "A stored snapshot's name (with or without .json), or a path to a snapshot file")
      ->required();
  command->add_flag("--dry-run", options->dry_run, "Print the messages instead of sending them");
  command->add_flag("--json", options->json,
                    "One JSON line per device (per message with --dry-run)");
  command->footer(
      "Each device entry becomes single-parameter commands to its address, in this order:\n"
      "SET_GROUP_ID, SET_MATRIX_ROWS, SET_MATRIX_COLS (from the snapshot), SET_SELF_ROW,\n"
      "SET_SELF_COL, SET_BLEND_PCT, SET_ENABLE_FEATHER, SET_SHOW_RED_ZONE, SET_COLOR_R/G/B,\n"
      "SET_BRIGHTNESS, SET_GAMMA - the same messages as the console page's apply buttons.\n"
      "A snapshot with a \"captured\" list (every one `snapshot save` writes) gets the group and\n"
      "matrix commands and, per device, only those of the listed members.\n"
      "A device stops at its first failed command and is reported; the others go on.\n"
      "Exit status: 0 when every device took every command, 1 otherwise.");
  command->callback([&cli, options] {
    auto config = load_snapshot_file(cli, options->file);
    if (!config) {
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", config.error()}}));
      else
        print_error("velmoractl snapshot apply: " + config.error());
      return;
    }
    // Success is assumed from here on; each failure below sets the code back to 1.
    cli.exit_code = 0;
    if (options->dry_run) {
      // No event handler is passed, as everything to print is in the answer: an array of devices,
      // each with its address and a list of command texts.
      auto planned =
          cli.run("apply_snapshot", json::Object{{"snapshot", *config}, {"dryRun", true}});
      if (!planned) {
        cli.exit_code = 1;
        print_error("velmoractl snapshot apply: " + planned.error());
        return;
      }
      for (const auto& device : items_at(*planned))
        for (const auto& message : items_at(device, "commands")) {
          const auto* text = message.get_if<std::string>();
          if (text == nullptr) continue;
          const std::string ip = text_at(device, "ip");
          // The JSON form carries the command as a string inside the line, not as a nested object,
          // so the reader sees the exact message text.
          print_line(options->json ? json_line({{"ip", ip}, {"cmdJson", *text}})
                                   : ip + "  " + *text);
        }
      return;
    }
    // Raised by the handler below and read after the run. The handler refers to this and other
    // locals, so it must not be called once the callback has returned.
    std::size_t failed = 0;
    auto report = [&](std::string_view event, const json::Value& progress) {
      // Other events would lack these members and print a meaningless line.
      if (event != events::kApplyProgress) return;
      const std::string error_text = text_at(progress, "error");
      // A progress event with error text counts as one failed device, however many settings it had
      // already taken.
      failed += error_text.empty() ? 0 : 1;
      const std::string ip = text_at(progress, "ip");
      const auto row = i32_at(progress, "row"), col = i32_at(progress, "col");
      const auto sent = u64_at(progress, "sent");
      // Joins the failed command and its reason, as in "SET_GAMMA: no answer". The separator makes
      // the text non-empty whenever there was an error, so the empty() tests below tell success
      // from failure even if failedCommand is missing.
      const std::string error = error_text.empty()
                                    ? std::string{}
                                    : text_at(progress, "failedCommand") + ": " + error_text;
      const std::string where = ip + " " + position_text(row, col);
      if (options->json)
        print_line(json_line({{"ip", ip},
                              {"row", row},
                              {"col", col},
                              {"sent", sent},
                              {"result", error.empty() ? "ok" : "failed"},
                              {"error", error}}));
      else if (error.empty())
        print_line(where + ": " + std::to_string(sent) + " settings sent");
      else
        print_line(where + ": FAILED after " + std::to_string(sent) + " settings at " + error);
    };
    auto applied =
        cli.run("apply_snapshot", json::Object{{"snapshot", *config}, {"dryRun", false}}, report);
    // The total comes from the snapshot and not from the events, so it also covers devices that
    // sent no progress.
    const std::size_t devices = items_at(*config, "devices").size();
    // Device failures are tested before the command's own outcome, so the summary counts them. In
    // JSON mode the device lines have already told which ones failed, and only the exit code is
    // added.
    if (failed > 0) {
      cli.exit_code = 1;
      if (!options->json)
        print_failure("snapshot apply", options->file,
                      std::to_string(failed) + " of " + count_text(devices, "device") +
                          " did not take every setting");
    } else if (!applied) {
      // Reached when the command failed without any device reporting an error, so its message is
      // the only explanation the user gets.
      cli.exit_code = 1;
      if (options->json)
        print_line(json_line({{"error", applied.error()}}));
      else
        print_error("velmoractl snapshot apply: " + applied.error());
    }
  });
}

void add_snapshot(CLI::App& app, Cli& cli) {
  auto* command = app.add_subcommand("snapshot", "Save, list, show and apply group snapshots");
  // Exactly one of the four must be given, so a bare `velmoractl snapshot` is a usage error.
  command->require_subcommand(1);
  add_snapshot_save(*command, cli);
  add_snapshot_list(*command, cli);
  add_snapshot_show(*command, cli);
  add_snapshot_apply(*command, cli);
}

}  // namespace

// The one function here visible to other source files; the helpers above have internal linkage.
void add_snapshot_subcommand(CLI::App& app, Cli& cli) {
  add_snapshot(app, cli);
}

}  // namespace velmora::cli
