#pragma once
// The options slice and distribute share for how a video is cut: FFmpeg runs at once and the
// tiles' frame rate. Each adds its options with these and copies the values into its request.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/json.hpp"

namespace velmora::cli {

struct CutOptions {
  std::string jobs;        // "auto", or a count; empty: the command's default
  std::string frame_rate;  // "source", 25, 30, 50, 60; empty: the command's default
};

// `--{jobs_name} N|auto` and `--frame-rate RATE`, checked by CLI11 before anything runs.
inline void add_cut_options(CLI::App& command, CutOptions& options, const std::string& jobs_name,
                            const std::string& jobs_help, const std::string& rate_help) {
  command.add_option("--" + jobs_name, options.jobs, jobs_help)
      ->type_name("N|auto")
      ->check(CLI::IsMember({"auto"}) | CLI::Range(1, 64));
  command.add_option("--frame-rate", options.frame_rate, rate_help)
      ->type_name("RATE")
      ->check(CLI::IsMember({"source", "25", "30", "50", "60"}));
}

// The options as the command's arguments: a count (0 for auto) under `jobs_key`, and the rate as
// a number or "source"; an option not given adds nothing.
inline void put_cut_arguments(json::Object& args, const CutOptions& options,
                              const std::string& jobs_key) {
  // Both were checked when the options were read: a count or "auto", a rate or "source".
  const auto number = [](const std::string& text) {
    std::int32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  };
  if (!options.jobs.empty())
    args.emplace(jobs_key, json::Value(options.jobs == "auto" ? 0 : number(options.jobs)));
  if (options.frame_rate == "source")
    args.emplace("frameRate", json::Value("source"));
  else if (!options.frame_rate.empty())
    args.emplace("frameRate", json::Value(number(options.frame_rate)));
}

}  // namespace velmora::cli
