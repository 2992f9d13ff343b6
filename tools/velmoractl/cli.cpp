#include "cli.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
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

CommandOutcome Cli::run_job(std::string_view command, const json::Value& args, std::stop_token stop,
                            EventHandler on_event) {
  Engine& engine = table_.engine();
  // Named, so that its events and its final event carry its id.
  json::Value named = args;
  if (const auto* object = args.get_if<json::Object>();
      object != nullptr && !object->contains("jobId")) {
    json::Object with_id = *object;
    with_id.emplace("jobId", engine.fresh_job_id());
    named = std::move(with_id);
  }
  VELMORA_ASSIGN_OR_RETURN(Arguments parsed, arguments_from_value(named));
  std::promise<CommandOutcome> answer;
  auto future = answer.get_future();
  const std::string job_id = engine.submit(
      Face::local, command, std::move(parsed),
      [&answer](CommandOutcome outcome) { answer.set_value(std::move(outcome)); },
      std::move(on_event));
  // A stop cancels the job by the id the engine gave it, whether it runs or still waits (a stop
  // asked before now runs the callback at once).
  const std::stop_callback cancel_on_stop(stop, [&engine, &job_id] { engine.cancel(job_id); });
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

std::string failure_text(const Failure& failure) {
  // A failed connect keeps its errno; the command's own text may word it for the window.
  if (failure.kind == FailureKind::unreachable && failure.system_error != 0)
    return "无法连接目标设备：" + system_error_text(failure.system_error);
  return failure.message;
}

std::string failure_line(std::string_view subcommand, std::string_view target,
                         std::string_view text) {
  std::string line = "velmoractl " + std::string(subcommand) + ": ";
  if (!target.empty()) line += std::string(target) + ": ";
  return line + std::string(text);
}

void print_failure(std::string_view subcommand, std::string_view target, std::string_view text) {
  print_error(failure_line(subcommand, target, text));
}

bool check_address(Cli& cli, std::string_view subcommand, const std::string& ip) {
  auto outcome = cli.run("check_device_address", json::Object{{"ip", ip}});
  if (outcome) return true;
  cli.exit_code = exit_status_for(outcome);
  print_failure(subcommand, {}, outcome.error());
  return false;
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

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

int terminal_columns() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  }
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
        return valid      ? std::string{}
               : positive ? "expected WIDTHxHEIGHT, each from 1, e.g. 1920x1080"
                          : "expected WIDTHxHEIGHT, e.g. 1920x1080";
      },
      "WIDTHxHEIGHT");
}

CLI::Validator integer_range(std::int64_t min, std::int64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc{} && end == text.data() + text.size() && value >= min &&
            value <= max)
          return std::string{};
        const std::string upper = max >= INT32_MAX ? "" : " to " + std::to_string(max);
        return "expected a whole number from " + std::to_string(min) + upper + ", got " + text;
      },
      "");
}

CLI::Validator seconds_range(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& text) {
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc{} && end == text.data() + text.size() && value >= min &&
            value <= max)
          return std::string{};
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        return "expected seconds from " + std::string(range) + ", got " + text;
      },
      "");
}

CLI::Validator readable_file() {
  return CLI::Validator(
      [](std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return path + ": " + system_error_text(errno);
        if (!S_ISREG(info.st_mode)) return path + ": not a regular file";
        if (::access(path.c_str(), R_OK) != 0) return path + ": " + system_error_text(errno);
        return std::string{};
      },
      "");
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
