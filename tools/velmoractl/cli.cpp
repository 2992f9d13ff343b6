#include "cli.hpp"

#include <unistd.h>

#include <cstdio>
#include <future>

#include "commands/registry.hpp"

namespace velmora::cli {

void CliHost::emit(std::string_view event, const json::Value& payload) {
  std::lock_guard lock(mutex_);
  if (handler_) handler_(event, payload);
}

Cli::Cli() : table_(host_) {
  register_all_commands(table_);
}

CommandOutcome Cli::run(std::string_view command, const Arguments& args, EventHandler on_event) {
  CliHost host(std::move(on_event));
  CommandTable table(host);
  register_all_commands(table);
  std::promise<CommandOutcome> answer;
  auto future = answer.get_future();
  table.dispatch(command, args,
                 [&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); });
  return future.get();
}

CommandOutcome Cli::run(std::string_view command, const json::Value& args, EventHandler on_event) {
  auto parsed = arguments_from_text(json::write_compact(args));
  if (!parsed) return parsed.failure();
  return run(command, *parsed, std::move(on_event));
}

namespace {
std::mutex& output_mutex() {
  // Lines from worker threads and the main thread must not interleave.
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void print_line(std::string_view line) {
  std::lock_guard lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_error(std::string_view line) {
  std::lock_guard lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

}  // namespace velmora::cli
