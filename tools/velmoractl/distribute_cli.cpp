// SPDX-License-Identifier: MIT
// velmoractl distribute: cut a video for a group's wall and upload each tile to its device, as
// distribute_video does for the window; this file parses the options, starts the job and turns
// Ctrl-C into its cancel.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cli.hpp"
#include "cut_options.hpp"
#include "distribute_view.hpp"
#include "ffmpeg_log.hpp"
#include "interrupt.hpp"
#include "report.hpp"
#include "workflow_text.hpp"

namespace velmora::cli {

namespace {

// Declares the distribute subcommand and carries out one run of it. The parser fills one shared
// DistributeOptions, which becomes the JSON arguments of the distribute_video job. While the job
// runs, its events go to a view, except the summary event, which is kept for the end. That summary
// and the job's outcome together decide the exit code and the closing output: a refusal, a JSON
// line, or a table with a sentence. The view is finished and stderr restored before any of that is
// printed.
struct DistributeOptions {
  std::string video;
  std::int32_t group = 1;
  std::string size = "1920x1080";
  // Unset differs from 0, which is a valid width: unset goes to the job as null, 0 as the number
  // 0.
  std::optional<std::int32_t> blend;
  std::string prefix;
  std::optional<int> parallel;
  bool json = false;
  CutOptions cut;
};

json::Value distribute_arguments(const DistributeOptions& options) {
  std::int32_t width = 1920, height = 1080;
  // No failure is handled here because size_validator has already checked the text when the
  // subcommand's callback runs.
  parse_size(options.size, width, height);
  json::Object args{
      {"inputPath", options.video},
      {"group", options.group},
      {"prefix", options.prefix},
      {"outWidth", width},
      {"outHeight", height},
      {"blendPct", options.blend ? json::Value(*options.blend) : json::Value(nullptr)}};
  // Unlike blendPct, an unset count is left out of the arguments instead of being sent as null.
  if (options.parallel) args.emplace("parallel", json::Value(*options.parallel));
  put_cut_arguments(args, options.cut, "cutJobs");
  return json::Value(std::move(args));
}

// With --json all reasons stay together in one error string; otherwise each line of them is
// printed indented under a heading.
void report_refusal(const DistributeOptions& options, const std::string& reasons) {
  if (options.json) {
    print_line(json_line({{"error", reasons}}));
    return;
  }
  print_error("velmoractl distribute: group " + std::to_string(options.group) +
              " cannot take the video; nothing was cut or sent:");
  // When no newline is left, find returns npos and min clamps it to the size, so the last piece is
  // still printed and the next start lies past the end. For "a\nb" (size 3) the pieces end at 1
  // and 3, and start goes 0, 2, 4. Empty reasons print one blank indented line.
  for (std::size_t start = 0; start <= reasons.size();) {
    const std::size_t end = std::min(reasons.find('\n', start), reasons.size());
    print_error("  " + reasons.substr(start, end - start));
    start = end + 1;
  }
}

void run_distribute(Cli& cli, const DistributeOptions& options) {
  const bool board = !options.json && stdout_is_terminal();
  const auto view = make_distribute_view(options.json, board);
  std::optional<SummaryView> summary;  // set by the job's last event, whatever its end
  // Runs on the job's threads; summary is read only after run_job has returned.
  auto on_event = [&](std::string_view event, const json::Value& payload) {
    if (event == events::kDistributeSummary)
      summary = summary_view(payload);
    else
      view->take(event, payload);
  };
  // Only the board needs stderr diverted: foreign output between two redraws would shift the lines
  // it moves back over.
  std::optional<StderrToFile> quiet;
  if (board) quiet.emplace();
  std::stop_source stop;
  // The lambda limits how long interrupts lives: Ctrl-C is tied to stop before the job starts and
  // released as soon as run_job returns, before any result is printed.
  const CommandOutcome outcome = [&] {
    InterruptStopsJob interrupts(stop);
    return cli.run_job("distribute_video", distribute_arguments(options), stop.get_token(),
                       on_event);
  }();
  // Must come before the table below, so that the board's last redraw does not overwrite it.
  view->finish();
  std::string ffmpeg_log;
  // Passes true only when the summary reports a slicing error. Without a board ffmpeg_log stays
  // empty, which suppresses the closing line that names the log.
  if (quiet) ffmpeg_log = quiet->restore(summary && summary->slice_error.has_value());

  if (!summary || summary->refusal) {
    // Refused before anything was cut: by the wall, or before the job began (its arguments).
    cli.exit_code = outcome ? 1 : exit_status_for(outcome.kind());
    const std::string reasons = summary ? *summary->refusal : outcome.error();
    // Without a summary the job never judged the wall, so the message names the video instead of
    // blaming the group.
    if (!summary && !options.json) {
      print_failure("distribute", options.video, reasons);
      return;
    }
    report_refusal(options, reasons);
    return;
  }
  const bool ok = static_cast<bool>(outcome);
  cli.exit_code = exit_status_for(outcome);
  // On failure the line carries the summary beside the error, so a script can still see which
  // devices got their tile.
  if (options.json) {
    if (ok)
      print_line(json_line({{"ok", summary_json(*summary)}}));
    else
      print_line(
          json_line({{"error", failure_sentence(*summary)}, {"summary", summary_json(*summary)}}));
    return;
  }
  print_line("");
  // Printed for failed and cancelled runs too, since some tiles may have been stored before the
  // end.
  print_lines(summary_table(*summary));
  print_line("");
  if (ok) {
    const std::size_t tiles = summary->tiles.size();
    print_line(
        (tiles == 1 ? std::string("The device stored and listed its tile")
                    : "All " + count_text(tiles, "device") + " stored and listed their tiles") +
        ". Sliced in " + seconds_text(number_at(summary->payload, "sliceSeconds")) + ", done " +
        seconds_text(number_at(summary->payload, "totalSeconds")) + " after slicing began.");
    return;
  }
  print_error("velmoractl distribute: " + failure_sentence(*summary));
  if (!ffmpeg_log.empty()) print_error("FFmpeg's output is in " + ffmpeg_log);
}

void add_distribute(CLI::App& app, Cli& cli) {
  // Shared because the options bind to its fields and the callback reads them during parsing,
  // after this function has returned; the callback's copy keeps it alive. cli is captured by
  // reference and must outlive the parse.
  auto options = std::make_shared<DistributeOptions>();
  auto* command = app.add_subcommand(
      "distribute", "Cut a video for a group's wall and upload each tile to its device");
  command->add_option("VIDEO", options->video, "Source video; the tiles are written next to it")
      ->required()
      ->check(readable_file());
  // Being required, it always replaces the default of 1 in DistributeOptions.
  command->add_option("--group", options->group, "The group whose wall shows the video")
      ->required();
  command->add_option("--size", options->size, "Size of every tile as WIDTHxHEIGHT")
      ->capture_default_str()
      ->check(size_validator(true));
  command
      ->add_option("--blend", options->blend,
                   "Blend band width in percent, 0 to 99 (default: the width the devices report)")
      ->check(integer_range(0, 99));
  command->add_option("--prefix", options->prefix,
                      "Tile file name prefix (default: the video's name without extension)");
  command
      ->add_option("--parallel", options->parallel,
                   "Devices receiving at the same time (default: 4, or --cut-jobs if more)")
      ->check(CLI::Range(1, 64));
  add_cut_options(*command, options->cut, "cut-jobs",
                  "Tiles cut at the same time: auto (default) as many as the cores and memory "
                  "allow, or a count (1: one after another)",
                  "Frame rate of the tiles: source (default: the video's own), 25, 30, 50 or 60");
  command->add_flag("--json", options->json, "Print every step as a JSON line");
  command->footer(
      "Steps:\n"
      "  1. scan; the group's devices and their rows and columns (counted from 1) give the "
      "matrix.\n"
      "     A hole (a tile no device claims) or a tile claimed by two devices is refused here,\n"
      "     naming them, before anything is cut.\n"
      "  2. slice_video with that matrix; the tiles <prefix>_(<row>,<col>)_组<group>_<NN>.mp4 are\n"
      "     written next to VIDEO. Each tile is uploaded as soon as it is cut, to the device at\n"
      "     its row and column, --parallel devices at a time. Tiles are cut --cut-jobs at a time\n"
      "     (the plan line says how many and why) at --frame-rate.\n"
      "  3. each device's file list (LIST_FILES) must show the tile with its size. A device that\n"
      "     fails is retried once, then reported; the others go on.\n"
      "Output: a live board on a terminal (FFmpeg's own output goes to a temporary log "
      "meanwhile),\n"
      "one line per step otherwise, JSON lines with --json (last line {\"ok\":...} or\n"
      "{\"error\":...}); then a table: device, tile, bytes, time, result.\n"
      "Ctrl-C cancels: FFmpeg is ended (its part-written tile removed), uploads under way are\n"
      "closed so no device keeps a part of a tile, and nothing more is sent.\n"
      "Exit status: 0 when every device stored and listed its tile, 1 otherwise, 2 for a usage\n"
      "error, 130 after Ctrl-C.\n\n"
      "Example: velmoractl distribute show.mp4 --group 1 --size 1920x1080 --blend 20");
  command->callback([&cli, options] { run_distribute(cli, *options); });
}

}  // namespace

void add_distribute_subcommand(CLI::App& app, Cli& cli) {
  add_distribute(app, cli);
}

}  // namespace velmora::cli
