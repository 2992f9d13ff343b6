// SPDX-License-Identifier: MIT
#pragma once
// The command line's view of the console: the same command table the window uses, a host that
// hands events to whoever is waiting, and helpers the subcommands share.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "common/json.hpp"

namespace velmora::cli {

using EventHandler = std::function<void(std::string_view event, const json::Value& payload)>;

// The process's paths. The engine hands each call's events to that call's own handler, so none
// is left for the host.
class CliHost final : public ProcessHost {
 public:
  void emit(std::string_view /*event*/, const json::Value& /*payload*/) override {}
};

class Cli {
 public:
  Cli();

  // Runs one command exactly as the window's bridge would and waits for its answer (background
  // commands included). Events of this call go to `on_event`, on the emitting thread.
  // Safe to call from several threads at once: the engine keeps each call's events apart.
  CommandOutcome run(std::string_view command, const Arguments& args, EventHandler on_event = {});
  CommandOutcome run(std::string_view command, const json::Value& args, EventHandler on_event = {});
  // As `run`, for a background command, whose job id the engine issues. Once `stop` is
  // requested the job is cancelled, as the window's cancel button does, and its answer (the
  // cancellation, as a rule) awaited: the wait is on the answer itself, no polling.
  CommandOutcome run_job(std::string_view command, const json::Value& args, std::stop_token stop,
                         EventHandler on_event = {});

  // The application's resource directory, as the window's rule finds it for this executable.
  Outcome<std::filesystem::path> resource_dir() const { return host_.resource_dir(); }

  // The table, for listing the commands (help texts), and the one engine of the process (the
  // service runs its requests there).
  const CommandTable& table() const { return table_; }
  CommandTable& table() { return table_; }

  // The process exit status chosen by the subcommand that ran.
  int exit_code = 0;

 private:
  CliHost host_;
  CommandTable table_;
};

// Exit statuses shared by every subcommand.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;        // the request itself is wrong
inline constexpr int kExitCancelled = 130;  // as the shell reports a job ended by Ctrl-C

// The exit status for a command's outcome, by its kind: 0 after success, 2 for
// invalid_argument, 130 for cancelled, 1 for any other failure.
int exit_status_for(const CommandOutcome& outcome);
int exit_status_for(FailureKind kind);

// A failure as velmoractl's own subcommands tell it: a failed connect says so with its errno
// ("无法连接目标设备：No route to host (os error 113)"), whatever the command's text calls it;
// any other failure keeps the command's text. `invoke` prints the command's text unchanged.
std::string failure_text(const Failure& failure);

// Every failure line of a subcommand: "velmoractl SUBCOMMAND: TARGET: text", naming the device,
// path or value the failure is about (without TARGET when there is none), then the text.
std::string failure_line(std::string_view subcommand, std::string_view target,
                         std::string_view text);
// Prints failure_line on standard error.
void print_failure(std::string_view subcommand, std::string_view target, std::string_view text);

// Refuses a text that is not a device address before anything is sent or looked up, through
// the table's one address check: "velmoractl SUBCOMMAND: IP 格式错误：{ip}", exit 2.
bool check_address(Cli& cli, std::string_view subcommand, const std::string& ip);

// Writes one line to standard output and flushes it; safe from any thread.
void print_line(std::string_view line);
// Writes one line to standard error.
void print_error(std::string_view line);
bool stdout_is_terminal();
bool stderr_is_terminal();
// Columns of the terminal on standard output (else on standard error), 80 when neither is one.
int terminal_columns();

// "1920x1080" as width and height (any 32-bit integers; callers add their own range rules).
bool parse_size(std::string_view text, std::int32_t& width, std::int32_t& height);
// An option check for WIDTHxHEIGHT; with `positive`, both must be above zero.
CLI::Validator size_validator(bool positive);
// An option check for an integer from `min` to `max`; the option's own text says the range, so
// the help shows no "INT in [...]" of its own.
CLI::Validator integer_range(std::int64_t min, std::int64_t max);
// An option check for a number of seconds from `min` to `max`, likewise.
CLI::Validator seconds_range(double min, double max);
// An option check for an input file: a regular file this process may read.
CLI::Validator readable_file();
// A string member of an event payload, or "" when it is missing or not a string.
std::string member_text(const json::Object& object, const std::string& name);
// An unsigned member of an event payload, or 0 when it is missing, negative or not an integer.
std::uint64_t member_u64(const json::Object& object, const std::string& name);

// Each group of subcommands registers itself from its own file.
void add_invoke_subcommand(CLI::App& app, Cli& cli);
void add_device_subcommands(CLI::App& app,
                            Cli& cli);                // scan, send, query, files, delete, play, ...
void add_upload_subcommand(CLI::App& app, Cli& cli);  // upload
void add_slice_subcommand(CLI::App& app, Cli& cli);   // slice
void add_distribute_subcommand(CLI::App& app, Cli& cli);  // distribute
void add_snapshot_subcommand(CLI::App& app, Cli& cli);    // snapshot save|list|show|apply
void add_watch_subcommand(CLI::App& app, Cli& cli);       // watch
void add_wall_subcommand(CLI::App& app, Cli& cli);        // wall status|restore|show|reset
void add_serve_subcommand(CLI::App& app, Cli& cli);       // serve
void add_catalogue_subcommands(CLI::App& app, Cli& cli);  // commands, events
// The hidden `completion bash|zsh` and `manual`, written from every subcommand added before.
void add_completion_subcommands(CLI::App& app, Cli& cli);

}  // namespace velmora::cli
