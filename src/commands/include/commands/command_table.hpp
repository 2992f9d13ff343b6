#pragma once
// The table of backend commands: every front end hands its requests to `dispatch`.
//
// A command is declared once, with its name, its argument keys and types in decoding order,
// whether it runs inline (on the caller's thread) or in the background (on its own worker), and a
// one-line description. Arguments are decoded here, for every command, with the bridge's errors:
//   "Command {} not found"
//   "invalid args `{key}` for command `{name}`: {reason}"
// where the reason is "command {name} missing required key {key}" or the JSON reader's message.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "commands/host.hpp"
#include "commands/job_registry.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"

namespace velmora {

// The success value (text, array or object) or the operator's error text.
using CommandOutcome = Outcome<json::Value>;
using Responder = std::function<void(CommandOutcome)>;

enum class Run { inline_call, background };

// The arguments of one request: a JSON object, or raw bytes (which no command accepts).
struct RawBytes {
  std::string bytes;
};
using Arguments = std::variant<json::Node, RawBytes>;

// How each argument type is decoded from its JSON member. Specialised for the records of the
// role modules where they are registered.
template <class T>
struct ArgDecoder;
template <>
struct ArgDecoder<std::string> {
  static Outcome<std::string> decode(const json::Node& n) { return json::as_string(n); }
};
template <>
struct ArgDecoder<std::int32_t> {
  static Outcome<std::int32_t> decode(const json::Node& n) { return json::as_i32(n); }
};
template <>
struct ArgDecoder<bool> {
  static Outcome<bool> decode(const json::Node& n) { return json::as_bool(n); }
};

// What a running command may use besides its arguments.
struct CallContext {
  Host& host;
  JobRegistry& jobs;  // the cancellable jobs of the table this call runs in
};

struct Command {
  std::string name;
  std::string description;
  Run run = Run::inline_call;
  std::vector<std::string> keys;  // argument keys in decoding order (for help texts)
  // Decodes the arguments and runs; returns the outcome.
  std::function<CommandOutcome(const Arguments&, CallContext&)> call;
  // Decodes the arguments only: the bridge's error, or success when the command would run.
  std::function<Status(const Arguments&)> check_arguments;
};

// Looks a key up and decodes it; the bridge's error text on failure.
template <class T>
Outcome<T> decode_argument(const Arguments& args, std::string_view command, std::string_view key) {
  auto wrap = [&](std::string reason) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                    "`: " + reason,
                FailureKind::invalid_argument);
  };
  if (std::holds_alternative<RawBytes>(args))
    return wrap("command " + std::string(command) + " expected a value for key " +
                std::string(key) + " but the IPC call used a bytes payload");
  const json::Node& object = std::get<json::Node>(args);
  const json::Node* member = object.kind == json::Node::Kind::object ? object.find(key) : nullptr;
  if (member == nullptr)
    return wrap("command " + std::string(command) + " missing required key " + std::string(key));
  Outcome<T> decoded = ArgDecoder<T>::decode(*member);
  if (!decoded) return wrap(decoded.error());
  return decoded;
}

namespace detail {
template <class... A, std::size_t... I>
Outcome<std::tuple<A...>> decode_all(const Arguments& args, const std::string& name,
                                     const std::vector<std::string>& keys,
                                     std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> decoded;
  std::optional<Failure> first_failure;
  // Decode in table order; stop at the first argument that fails.
  (
      [&] {
        if (first_failure) return;
        auto value = decode_argument<A>(args, name, keys[I]);
        if (!value)
          first_failure = value.failure();
        else
          std::get<I>(decoded) = std::move(value).value();
      }(),
      ...);
  if (first_failure) return *first_failure;
  return std::tuple<A...>(std::move(*std::get<I>(decoded))...);
}
}  // namespace detail

// Declares a command whose handler takes the decoded arguments, in key order.
template <class... A>
Command define_command(std::string name, Run run, std::vector<std::string> keys,
                       std::string description,
                       std::function<CommandOutcome(CallContext&, A...)> handler) {
  Command command;
  command.name = name;
  command.description = std::move(description);
  command.run = run;
  command.keys = keys;
  command.call = [name, keys, handler = std::move(handler)](const Arguments& args,
                                                            CallContext& ctx) -> CommandOutcome {
    VELMORA_ASSIGN_OR_RETURN(
        auto decoded, detail::decode_all<A...>(args, name, keys, std::index_sequence_for<A...>{}));
    return std::apply([&](A&... values) { return handler(ctx, std::move(values)...); }, decoded);
  };
  command.check_arguments = [name, keys](const Arguments& args) -> Status {
    VELMORA_RETURN_IF_ERROR(
        detail::decode_all<A...>(args, name, keys, std::index_sequence_for<A...>{}));
    return ok_status();
  };
  return command;
}

// Starts a thread running `body`; the failure is the system's reason, as the operator reads it.
using ThreadStarter = std::function<Outcome<std::thread>(std::function<void()>)>;
// std::thread, whose failure to start (an exception) stays inside.
Outcome<std::thread> start_system_thread(std::function<void()> body);

// Runs background commands on worker threads, at most `max_running` at a time; the jobs beyond
// wait in order and run as workers come free, so a burst of requests cannot exhaust the
// process's threads. Joins the workers when destroyed, after they have run every job still
// waiting (the window ends the process before that).
class TaskRunner {
 public:
  static constexpr std::size_t kDefaultMaxRunning = 8;

  explicit TaskRunner(std::size_t max_running = kDefaultMaxRunning,
                      ThreadStarter start = start_system_thread);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  // Runs `task` once, on a worker. When no worker is running and none can be started, `task`
  // never runs and `refused` is called instead, on the calling thread, with
  // "无法启动后台任务：{}" (the system's reason); nothing is dropped silently.
  void spawn(std::function<void()> task, const std::function<void(Failure)>& refused);

 private:
  void work();
  void join_finished_workers();

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const std::size_t max_running_;
  const ThreadStarter start_;
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  std::size_t running_ = 0;                    // workers between start and exit; mutex_
  std::vector<Worker> workers_;                // mutex_
};

class CommandTable {
 public:
  explicit CommandTable(Host& host, std::size_t max_running = TaskRunner::kDefaultMaxRunning,
                        ThreadStarter start = start_system_thread)
      : host_(host), runner_(max_running, std::move(start)) {}

  void add(Command command);
  const std::vector<Command>& commands() const { return commands_; }
  const Command* find(std::string_view name) const;

  // Answers every request exactly once through `respond`: inline commands before returning,
  // background commands from their worker thread.
  void dispatch(std::string_view name, Arguments args, Responder respond);

 private:
  Host& host_;
  std::vector<Command> commands_;
  JobRegistry jobs_;
  TaskRunner runner_;  // destroyed first: its workers may still use the registry
};

// Parses the JSON text of an arguments object as a request's Arguments.
Outcome<Arguments> arguments_from_text(std::string_view text);
// Arguments built by a front end, taken through their text on purpose: strings from a command
// line or a datagram are refused for ill-formed UTF-8 exactly as the page's requests are.
Outcome<Arguments> arguments_from_value(const json::Value& args);

// The one line a machine front end writes for an answer: {"ok":<value>} or {"error":"<text>"}.
std::string outcome_line(const CommandOutcome& outcome);

}  // namespace velmora
