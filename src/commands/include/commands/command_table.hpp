// SPDX-License-Identifier: MIT
#pragma once
// The table of backend commands: every front end hands its requests to its engine.
//
// A command is declared once, with its name, its argument keys and types in decoding order,
// whether it is short (a lane of the engine) or a background job (the engine's job pool), and a
// one-line description. Arguments are decoded here, for every command, with the bridge's errors:
//   "Command {} not found"
//   "invalid args `{key}` for command `{name}`: {reason}"
// where the reason is "command {name} missing required key {key}" or the JSON reader's message.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "commands/host.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"

namespace velmora {

// The success value (text, array or object) or the operator's error text.
using CommandOutcome = Outcome<json::Value>;
using Responder = std::function<void(CommandOutcome)>;

enum class Run { inline_call, background };

// Where a short command waits on its face (see engine.hpp). Requests of one lane and key start in
// arrival order; different keys and lanes never wait for each other while a worker is free.
enum class Lane {
  shared,  // everything else: one key for the face
  device,  // keyed by its "ip" argument, so one device's requests keep their order
  cue,     // the global cues: a lane of their own that no device query can fill
  scan,    // scans, a lane of their own too
};

// Where a request comes from: the window's page, the HTTP or OSC side of the service, or the
// caller's own thread (velmoractl, the tests).
enum class Face { window, http, osc, local };
inline constexpr std::size_t kFaceCount = 4;
// "window", "http", "osc", and "cli" for the local face: how a job names the face that started it.
std::string_view face_name(Face face);

// The arguments of one request: a JSON object, or raw bytes (which no command accepts).
struct RawBytes {
  std::string bytes;
};
using Arguments = std::variant<json::Node, RawBytes>;

// How each argument type is decoded from its JSON member. Specialised for the records of the
// role modules where they are registered.
template <class T>
struct ArgDecoder;
// A decoder may also say what it takes as a JSON Schema (`static json::Value schema()`), which
// the API description shows; one that does not is described as taking any JSON value.
template <>
struct ArgDecoder<std::string> {
  static Outcome<std::string> decode(const json::Node& n) { return json::as_string(n); }
  static json::Value schema() { return json::Object{{"type", "string"}}; }
};
template <>
struct ArgDecoder<std::int32_t> {
  static Outcome<std::int32_t> decode(const json::Node& n) { return json::as_i32(n); }
  static json::Value schema() {
    return json::Object{{"type", "integer"},
                        {"minimum", std::numeric_limits<std::int32_t>::min()},
                        {"maximum", std::numeric_limits<std::int32_t>::max()}};
  }
};
template <>
struct ArgDecoder<bool> {
  static Outcome<bool> decode(const json::Node& n) { return json::as_bool(n); }
  static json::Value schema() { return json::Object{{"type", "boolean"}}; }
};

// A key the request may leave out: `value` is empty then. Added after a command's specified keys,
// so requests written for the command before it still run.
template <class T>
struct OptionalKey {
  std::optional<T> value;
};
template <class T>
struct ArgDecoder<OptionalKey<T>> {
  static Outcome<OptionalKey<T>> decode(const json::Node& n) {
    VELMORA_ASSIGN_OR_RETURN(T value, ArgDecoder<T>::decode(n));
    return OptionalKey<T>{std::move(value)};
  }
};
template <class T>
inline constexpr bool is_optional_key = false;
template <class T>
inline constexpr bool is_optional_key<OptionalKey<T>> = true;

// What the API description says of an argument: its schema, and whether a request must give it.
template <class T>
json::Value argument_schema() {
  if constexpr (is_optional_key<T>)
    return argument_schema<typename decltype(T::value)::value_type>();
  else if constexpr (requires { ArgDecoder<T>::schema(); })
    return ArgDecoder<T>::schema();
  else
    return json::Object{};
}
template <class T>
inline constexpr bool argument_required = !is_optional_key<T> && !requires {
  ArgDecoder<T>::absent();
};

// What a running command may use besides its arguments.
struct CallContext {
  Host& host;
  // Cancels the job of that id in the engine this call runs in, whether it runs already or still
  // waits for a place; false when there is none.
  std::function<bool(std::string_view)> cancel_job;
  // Requested when the request is cancelled (cancel_job, or the engine stopping); background
  // commands pass it to whatever blocks.
  std::stop_token stop = {};
  // The id its caller named the job this call runs as (a background request's "jobId"); empty
  // for a short command or a job the engine named (whose caller listens to no id).
  std::string job_id = {};
  // The face the request came from.
  Face face = Face::local;
  // An id no job of this engine holds, for a caller that must name its job before starting it.
  std::function<std::string()> fresh_job_id = {};
};

struct Command {
  std::string name;
  std::string description;
  Run run = Run::inline_call;
  Lane lane = Lane::shared;       // a short command's lane
  std::vector<std::string> keys;  // argument keys in decoding order (for help texts)
  // For each key: its JSON Schema, and whether a request must give it (the API description).
  std::vector<json::Value> key_schemas;
  std::vector<bool> key_required;
  // The event a background command reports its progress on; its final event goes there too.
  std::string progress_event;
  // Decodes the arguments and runs; returns the outcome.
  std::function<CommandOutcome(const Arguments&, CallContext&)> call;
  // Decodes the arguments only: the bridge's error, or success when the command would run.
  std::function<Status(const Arguments&)> check_arguments;
  // What a background command checks before it becomes a job, beyond its arguments (a file it
  // needs): a refusal here fails the request and starts no job. Cheap: it runs on the caller's
  // thread.
  std::function<Status(const Arguments&, Host&)> admit = {};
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
  if (member == nullptr) {
    if constexpr (is_optional_key<T>) return T{};
    // A decoder with `absent()` makes its key optional: leaving the key out means that value.
    if constexpr (requires { ArgDecoder<T>::absent(); }) return ArgDecoder<T>::absent();
    return wrap("command " + std::string(command) + " missing required key " + std::string(key));
  }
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

// Declares a command whose handler takes the decoded arguments, in key order; a background
// command names the event it reports its progress on.
template <class... A>
Command define_command(std::string name, Run run, std::vector<std::string> keys,
                       std::string description,
                       std::function<CommandOutcome(CallContext&, A...)> handler,
                       std::string_view progress_event = {}) {
  Command command;
  command.name = name;
  command.description = std::move(description);
  command.run = run;
  command.progress_event = std::string(progress_event);
  command.keys = keys;
  command.key_schemas = {argument_schema<A>()...};
  command.key_required = {argument_required<A>...};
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

// The same command, waiting in `lane` when it is short.
inline Command in_lane(Lane lane, Command command) {
  command.lane = lane;
  return command;
}

// Starts a thread running `body`; the failure is the system's reason, as the operator reads it.
using ThreadStarter = std::function<Outcome<std::thread>(std::function<void()>)>;
// std::thread, whose failure to start (an exception) stays inside.
Outcome<std::thread> start_system_thread(std::function<void()> body);

class Engine;

class CommandTable {
 public:
  // Background commands running at once, every face together.
  static constexpr std::size_t kDefaultMaxRunning = 8;

  // The table owns the engine that runs its commands (see engine.hpp); `max_running` and
  // `start` are the engine's job pool.
  explicit CommandTable(Host& host, std::size_t max_running = kDefaultMaxRunning,
                        ThreadStarter start = start_system_thread);
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;
  // Stops the engine: cancels the jobs still running and waits for their threads.
  ~CommandTable();

  void add(Command command);
  const std::vector<Command>& commands() const { return commands_; }
  const Command* find(std::string_view name) const;
  // For registrations that decorate a command already added (the wall record's notes).
  Command* find(std::string_view name);

  // The engine every front end hands its requests to.
  Engine& engine() { return *engine_; }

 private:
  std::vector<Command> commands_;
  std::unique_ptr<Engine> engine_;
};

// Parses the JSON text of an arguments object as a request's Arguments.
Outcome<Arguments> arguments_from_text(std::string_view text);
// Arguments built by a front end, taken through their text on purpose: strings from a command
// line or a datagram are refused for ill-formed UTF-8 exactly as the page's requests are.
Outcome<Arguments> arguments_from_value(const json::Value& args);

// The one line a machine front end writes for an answer: {"ok":<value>} or {"error":"<text>"}.
std::string outcome_line(const CommandOutcome& outcome);

}  // namespace velmora
