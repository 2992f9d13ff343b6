#include "cli.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "common/sys_error.hpp"

namespace velmora::cli {

Cli::Cli() : table_(host_) {
  register_all_commands(table_);
}

CommandOutcome Cli::run(std::string_view command, const Arguments& args, EventHandler on_event) {
  return table_.engine().call(command, args, std::move(on_event));
}

CommandOutcome Cli::run(std::string_view command, const json::Value& args, EventHandler on_event) {
  VELMORA_ASSIGN_OR_RETURN(Arguments parsed, arguments_from_value(args));
  return run(command, parsed, std::move(on_event));
}

CommandOutcome Cli::run_job(std::string_view command, const json::Value& args,
                            const std::string& job_id, std::stop_token stop,
                            EventHandler on_event) {
  VELMORA_ASSIGN_OR_RETURN(Arguments parsed, arguments_from_value(args));
  Engine& engine = table_.engine();
  std::promise<CommandOutcome> answer;
  auto future = answer.get_future();
  engine.submit(
      Face::local, command, std::move(parsed),
      [&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); },
      std::move(on_event));
  // A stop asks the engine to cancel the job, again until it is running, so that an early stop
  // is not lost.
  bool cancelled = false;
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (stop.stop_requested() && !cancelled) cancelled = engine.cancel(job_id);
  return future.get();
}

int exit_status_for(FailureKind kind) {
  switch (kind) {
    case FailureKind::invalid_argument:
      return kExitUsage;
    case FailureKind::cancelled:
      return kExitCancelled;
    default:
      return kExitFailure;
  }
}

int exit_status_for(const CommandOutcome& outcome) {
  return outcome ? 0 : exit_status_for(outcome.kind());
}

std::string failure_text(const Failure& failure, std::string_view ip) {
  // A failed connect keeps its errno; the command's own text may word it for the window.
  if (!ip.empty() && failure.kind == FailureKind::unreachable && failure.system_error != 0)
    return "无法连接目标设备 " + std::string(ip) + "：" + system_error_text(failure.system_error);
  return failure.message;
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

int terminal_columns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

namespace {

bool parse_i32(std::string_view text, std::int32_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

bool parse_size(std::string_view text, std::int32_t& width, std::int32_t& height) {
  const auto x = text.find('x');
  return x != std::string_view::npos && parse_i32(text.substr(0, x), width) &&
         parse_i32(text.substr(x + 1), height);
}

CLI::Validator size_validator(bool positive) {
  return CLI::Validator(
      [positive](std::string& text) {
        std::int32_t w = 0, h = 0;
        const bool valid = parse_size(text, w, h) && (!positive || (w > 0 && h > 0));
        return valid ? std::string{} : "expected WIDTHxHEIGHT, e.g. 1920x1080";
      },
      "WIDTHxHEIGHT");
}

std::string member_text(const json::Object& object, const std::string& name) {
  auto found = object.find(name);
  if (found == object.end()) return {};
  const auto* text = found->second.get_if<std::string>();
  return text == nullptr ? std::string{} : *text;
}

std::uint64_t member_u64(const json::Object& object, const std::string& name) {
  auto found = object.find(name);
  if (found == object.end()) return 0;
  if (const auto* u = found->second.get_if<std::uint64_t>()) return *u;
  if (const auto* i = found->second.get_if<std::int64_t>())
    return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
  return 0;
}

}  // namespace velmora::cli
