// `velmoractl slice INPUT ...`: cut a video into tiles with the console's own slice_video command.
#include <cstdint>
#include <memory>
#include <string>

#include "cli.hpp"
#include "commands/events.hpp"
#include "cut_options.hpp"

namespace velmora::cli {

namespace {

struct SliceOptions {
  std::string input;
  std::int32_t rows = 1;
  std::int32_t cols = 2;
  std::int32_t blend = 20;
  std::string size = "1920x1080";
  std::int32_t group = 1;
  std::string prefix;
  bool json = false;
  CutOptions cut;
};

std::string progress_bar(std::uint64_t current, std::uint64_t total) {
  constexpr int kWidth = 24;
  const int filled = total == 0 ? 0 : static_cast<int>(current * kWidth / total);
  const int percent = total == 0 ? 0 : static_cast<int>(current * 100 / total);
  std::string bar = std::to_string(percent) + "%";
  bar.insert(0, 4 - std::min<std::size_t>(4, bar.size()), ' ');
  bar += " [";
  for (int i = 0; i < kWidth; ++i) bar += i < filled ? "#" : ".";
  return bar + "]";
}

// One line per event: a bar for a person watching, "[current/total] message" for a pipe.
void show_progress(const json::Value& payload, bool terminal) {
  const auto* object = payload.get_if<json::Object>();
  if (object == nullptr) return;
  const auto current = member_u64(*object, "current");
  const auto total = member_u64(*object, "total");
  const auto message = member_text(*object, "message");
  if (terminal)
    print_line(progress_bar(current, total) + " " + message);
  else
    print_line("[" + std::to_string(current) + "/" + std::to_string(total) + "] " + message);
}

}  // namespace

void add_slice_subcommand(CLI::App& app, Cli& cli) {
  auto options = std::make_shared<SliceOptions>();
  auto* slice = app.add_subcommand(
      "slice", "Cut a video into a rows x cols matrix of overlapping tile videos with FFmpeg");
  slice->add_option("INPUT", options->input, "Source video; the tiles are written next to it")
      ->required();
  slice->add_option("--rows", options->rows, "Tile rows")->capture_default_str();
  slice->add_option("--cols", options->cols, "Tile columns")->capture_default_str();
  slice
      ->add_option("--blend", options->blend,
                   "Blend band width in percent of the tile size, rounded down to 80-pixel cells")
      ->capture_default_str();
  slice->add_option("--size", options->size, "Size of every tile as WIDTHxHEIGHT")
      ->capture_default_str()
      ->check(size_validator(false));
  slice->add_option("--group", options->group, "Group number (only used in the file names)")
      ->capture_default_str();
  slice->add_option("--prefix", options->prefix,
                    "File name prefix; blank means the source file's name without its extension");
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
      "velmora-console package depends on it). Only when PATH has none are the Windows names\n"
      "tried: ffmpeg.exe and ffmpeg-x86_64-pc-windows-msvc.exe in the console's resource\n"
      "directory (/usr/lib/VelmoraConsole for the package), then ffmpeg.exe next to the\n"
      "executable. Those are for the console on Windows and the package installs none; when the\n"
      "message after a failed lookup asks for ffmpeg.exe, install the ffmpeg package instead.\n\n"
      "Output: a progress line before and after each tile (a bar on a terminal, \"[done/total]\n"
      "message\" otherwise), then the written files, one path per line. FFmpeg's own output goes\n"
      "to standard error.\n"
      "Exit status: 0 when every tile was written, 1 on failure (message on standard error),\n"
      "2 for a usage error.\n\n"
      "Example: velmoractl slice /media/show.mp4 --rows 1 --cols 2 --blend 20 --size 1920x1080");

  slice->callback([&cli, options] {
    std::int32_t width = 0, height = 0;
    parse_size(options->size, width, height);
    json::Object object{{"inputPath", options->input}, {"prefix", options->prefix},
                        {"group", options->group},     {"rows", options->rows},
                        {"cols", options->cols},       {"blendPct", options->blend},
                        {"outWidth", width},           {"outHeight", height}};
    put_cut_arguments(object, options->cut, "jobs");
    json::Value args(std::move(object));
    const bool as_json = options->json;
    const bool terminal = stdout_is_terminal();
    auto outcome = cli.run("slice_video", args,
                           [as_json, terminal](std::string_view event, const json::Value& payload) {
                             if (as_json)
                               print_line(json::write_compact(json::Record{
                                   {"event", std::string(event)}, {"payload", payload}}));
                             else if (event == events::kSliceProgress)
                               show_progress(payload, terminal);
                           });

    cli.exit_code = exit_status_for(outcome);
    if (as_json) {
      if (outcome)
        print_line(json::write_compact(json::Record{{"ok", outcome.value()}}));
      else
        print_line(json::write_compact(json::Record{{"error", outcome.error()}}));
      return;
    }
    if (!outcome) {
      print_error(outcome.error());
      return;
    }
    const auto* paths = outcome->get_if<json::Array>();
    if (terminal && paths != nullptr)
      print_line("Written tiles (" + std::to_string(paths->size()) + "):");
    if (paths != nullptr)
      for (const auto& path : *paths)
        if (const auto* text = path.get_if<std::string>()) print_line(*text);
  });
}

}  // namespace velmora::cli
