// SPDX-License-Identifier: MIT
// `velmoractl slice INPUT ...`: cut a video into tiles with the console's own slice_video command.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli.hpp"
#include "commands/events.hpp"
#include "ffmpeg_log.hpp"
#include "cut_options.hpp"

namespace velmora::cli {

namespace {

// Defines the `slice` subcommand: the parsed flags land in one SliceOptions, and the callback
// turns them into the JSON arguments of `slice_video`. While that command runs, its events come
// back either as raw JSON lines or through SliceProgress, which may have standard error redirected
// to a log. SliceProgress must therefore be finished before the callback prints its own errors.
// The initial values here are the defaults that the options with capture_default_str show in the
// help.
struct SliceOptions {
  std::string input;
  std::int32_t rows = 1;
  std::int32_t cols = 2;
  std::int32_t blend = 20;
  std::string size = "1920x1080";
  std::int32_t group = 1;
  std::string prefix;
  bool json = false;
  bool verbose = false;
  CutOptions cut;
};

// Both figures are integer divisions that round down, so 100% appears only once current reaches
// total. For 1 of 4, 1 * 24 / 4 fills 6 cells and the percentage is 25. A total of 0 gives an
// empty bar instead of a division by zero.
std::string progress_bar(std::uint64_t current, std::uint64_t total) {
  constexpr int kWidth = 24;
  const int filled = total == 0 ? 0 : static_cast<int>(current * kWidth / total);
  const int percent = total == 0 ? 0 : static_cast<int>(current * 100 / total);
  std::string bar = std::to_string(percent) + "%";
  // Right-aligns the percentage in four characters so the bar does not shift: "0%" gets two
  // spaces, "100%" none. The min keeps the unsigned subtraction from wrapping to a huge count if
  // the text is ever longer than four.
  bar.insert(0, 4 - std::min<std::size_t>(4, bar.size()), ' ');
  bar += " [";
  for (int i = 0; i < kWidth; ++i) bar += i < filled ? "#" : ".";
  return bar + "]";
}

// One line per event on standard error, so that standard output holds only the tiles' paths: a
// bar for a person watching, "[current/total] message" otherwise.
class SliceProgress {
 public:
  // The terminal question is settled before quiet_ redirects standard error; asked later, it would
  // be answered for the log file. Without a terminal nothing is hidden, so FFmpeg's output mixes
  // with the plain progress lines.
  explicit SliceProgress(bool hide_ffmpeg) : terminal_(stderr_is_terminal()) {
    if (hide_ffmpeg && terminal_) quiet_.emplace();
  }

  // A payload that is not an object is ignored, so an odd event costs one line and does not stop
  // the cut.
  void show(const json::Value& payload) const {
    const auto* object = payload.get_if<json::Object>();
    if (object == nullptr) return;
    const auto current = member_u64(*object, "current");
    const auto total = member_u64(*object, "total");
    const auto message = member_text(*object, "message");
    write(terminal_ ? progress_bar(current, total) + " " + message
                    : "[" + std::to_string(current) + "/" + std::to_string(total) + "] " + message);
  }

  // Standard error back as it was; after a failure, where FFmpeg's hidden output was kept.
  std::string finish(bool failed) { return quiet_ ? quiet_->restore(failed) : std::string(); }

 private:
  // Takes the line by value because the raw path appends a newline to it. print_error serves when
  // nothing is redirected, or when the redirection has no terminal descriptor to offer.
  void write(std::string line) const {
    if (!quiet_ || quiet_->terminal_fd() < 0) {
      print_error(line);
      return;
    }
    line += '\n';
    // The terminal itself: standard error holds FFmpeg's log meanwhile.
    for (std::size_t done = 0; done < line.size();) {
      // A single write may accept only part of the line, so done moves the start forward until all
      // of it is out.
      const ssize_t n = ::write(quiet_->terminal_fd(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Any error but an interrupted call drops the rest of the line, since a lost progress line
      // must not fail the cut. Past this test n is positive, so the cast below cannot wrap.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  bool terminal_;
  std::optional<StderrToFile> quiet_;
};

// The options whose values are checked before FFmpeg starts: a refusal names the option and
// exits 2. (`invoke slice_video` keeps the table's own rules.)
void add_slice_checks(CLI::App& slice, SliceOptions& options) {
  // CLI11 keeps references to these fields and fills them during parsing, so the SliceOptions
  // object has to outlive this function.
  slice.add_option("INPUT", options.input, "Source video; the tiles are written next to it")
      ->required()
      ->check(readable_file());
  // The upper bound is the largest value the std::int32_t field can hold.
  slice.add_option("--rows", options.rows, "Tile rows, from 1")
      ->capture_default_str()
      ->check(integer_range(1, INT32_MAX));
  slice.add_option("--cols", options.cols, "Tile columns, from 1")
      ->capture_default_str()
      ->check(integer_range(1, INT32_MAX));
  slice
      .add_option("--blend", options.blend,
                  "Blend band width in percent of the tile size (0 to 99), rounded down to "
                  "80-pixel cells")
      ->capture_default_str()
      ->check(integer_range(0, 99));
  slice.add_option("--size", options.size, "Size of every tile as WIDTHxHEIGHT, each from 1")
      ->capture_default_str()
      ->check(size_validator(true));
}

}  // namespace

void add_slice_subcommand(CLI::App& app, Cli& cli) {
  // Shared ownership keeps the options alive after this function returns: the callback holds a
  // copy of the pointer, while cli is held by reference and must outlive the parse.
  auto options = std::make_shared<SliceOptions>();
  auto* slice = app.add_subcommand(
      "slice", "Cut a video into a rows x cols matrix of overlapping tile videos with FFmpeg");
  add_slice_checks(*slice, *options);
  slice->add_option("--group", options->group, "Group number (only used in the file names)")
      ->capture_default_str();
  slice->add_option("--prefix", options->prefix,
                    "File name prefix; blank means the source file's name without its extension");
  slice->add_flag("--verbose", options->verbose,
                  "Show FFmpeg's own output on a terminal too (it goes to standard error)");
  add_cut_options(*slice, options->cut, "jobs",
                  "Tiles cut at the same time: 1 (default) one after another, auto as many as "
                  "the cores and memory allow",
                  "Frame rate of the tiles: source (the video's own), 25, 30 (default), 50 or 60");
  slice->add_flag("--json", options->json,
                  "Print invoke-style JSON lines: one per event, then {\"ok\":[...]} or "
                  "{\"error\":\"...\"}");
  slice->footer(
      "Every tile is one FFmpeg run (H.264, 30 fps unless --frame-rate, 5 Mbit/s), one after\n"
      "the other unless --jobs, written as\n"
      "  <prefix>_(<row>,<col>)_组<group>_<NN>.mp4\n"
      "in the source file's directory; existing files of those names are replaced.\n"
      "FFmpeg: on Linux the one found in PATH, which Debian's ffmpeg package provides (the\n"
      "velmoractl package recommends it). Only when PATH has none are the Windows names\n"
      "tried: ffmpeg.exe and ffmpeg-x86_64-pc-windows-msvc.exe in the console's resource\n"
      "directory (/usr/lib/VelmoraConsole), then ffmpeg.exe next to the executable. Those are\n"
      "for the console on Windows and the packages install none; when the\n"
      "message after a failed lookup asks for ffmpeg.exe, install the ffmpeg package instead.\n\n"
      "Output: on standard error a progress line before and after each tile (a bar on a terminal,\n"
      "\"[done/total] message\" otherwise); on standard output the written files, one path per\n"
      "line. FFmpeg's own output goes to standard error when that is not a terminal, or with\n"
      "--verbose; on a terminal it is kept in a temporary log, named only when the cut fails.\n"
      "Exit status: 0 when every tile was written, 1 on failure (message on standard error),\n"
      "2 for a usage error.\n\n"
      "Example: velmoractl slice /media/show.mp4 --rows 1 --cols 2 --blend 20 --size 1920x1080");

  slice->callback([&cli, options] {
    std::int32_t width = 0, height = 0;
    // A size given by the user has already passed size_validator, so this only splits the text:
    // the default becomes width 1920 and height 1080.
    parse_size(options->size, width, height);
    json::Object object{{"inputPath", options->input}, {"prefix", options->prefix},
                        {"group", options->group},     {"rows", options->rows},
                        {"cols", options->cols},       {"blendPct", options->blend},
                        {"outWidth", width},           {"outHeight", height}};
    // Adds the shared cut settings to the same object, so it has to come before the object is
    // moved into args.
    put_cut_arguments(object, options->cut, "jobs");
    json::Value args(std::move(object));
    const bool as_json = options->json;
    // Created just before the run, so standard error is redirected no longer than needed. With
    // --json it stays empty, and the handler below never reaches it because as_json is tested
    // first.
    std::optional<SliceProgress> progress;
    if (!as_json) progress.emplace(!options->verbose);
    // JSON mode passes on every event with its payload; text mode shows slice progress and drops
    // the others.
    auto outcome =
        cli.run("slice_video", args,
                [as_json, &progress](std::string_view event, const json::Value& payload) {
                  if (as_json)
                    print_line(json::write_compact(
                        json::Record{{"event", std::string(event)}, {"payload", payload}}));
                  else if (event == events::kSliceProgress)
                    progress->show(payload);
                });
    // Standard error must be restored before the failure messages below, or they would end up in
    // FFmpeg's log. The argument is true on failure, which is when the log's location is wanted.
    const std::string ffmpeg_log = progress ? progress->finish(!outcome) : std::string();

    // Set ahead of the early returns so that both output modes leave the same exit status.
    cli.exit_code = exit_status_for(outcome);
    if (as_json) {
      if (outcome)
        print_line(json::write_compact(json::Record{{"ok", outcome.value()}}));
      else
        print_line(json::write_compact(json::Record{{"error", outcome.error()}}));
      return;
    }
    if (!outcome) {
      print_failure("slice", options->input, outcome.error());
      // The path is empty when FFmpeg's output was not hidden, and then there is no log to point
      // to.
      if (!ffmpeg_log.empty()) print_error("FFmpeg's output is in " + ffmpeg_log);
      return;
    }
    const auto* paths = outcome->get_if<json::Array>();
    // The heading is for a person at a terminal; a pipe receives bare paths that a script can read
    // line by line.
    if (stdout_is_terminal() && paths != nullptr)
      print_line("Written tiles (" + std::to_string(paths->size()) + "):");
    if (paths != nullptr)
      for (const auto& path : *paths)
        if (const auto* text = path.get_if<std::string>()) print_line(*text);
  });
}

}  // namespace velmora::cli
