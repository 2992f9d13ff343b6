// SPDX-License-Identifier: MIT
#pragma once
// Runs the console's commands the way a front end does: the real command table with every
// command registered, a recording host whose directories point nowhere (these commands need
// none), one answer per request. Answers that come later (background commands) are waited for
// with a limit, so a hang shows up as a missing answer instead of a stuck test.
//
//   CommandRunner console;
//   console.text("send_tcp_command", R"({"ip":"127.0.0.2","cmdJson":"{}"})");   // inline
//   console.text_within("send_tcp_query", args, 30s);          // std::nullopt: no answer in time
//   auto pending = console.start("send_file_to_device", args);  pending.wait_for(...);
//   console.host().count("upload-progress");

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command_table.hpp"
#include "commands/engine.hpp"
#include "commands/registry.hpp"
#include "common/json.hpp"
#include "support/hosts.hpp"

namespace velmora::test_support {

// The success text (or compact JSON), or "error: " + the operator's error text.
inline std::string outcome_text(const CommandOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error();
  if (const auto* s = outcome->get_if<std::string>()) return *s;
  return json::write_compact(*outcome);
}

// "ok:" and the compact JSON of the value, or "error:" and the text.
inline std::string answer_text(const CommandOutcome& outcome) {
  return outcome ? "ok:" + json::write_compact(*outcome) : "error:" + outcome.error();
}

class CommandRunner {
 public:
  CommandRunner() { register_all_commands(table_); }

  // Runs a command that answers before submit returns (an inline one); exactly one answer is
  // expected. `args` is the JSON text of the arguments object.
  CommandOutcome run(std::string_view name, std::string_view args) {
    auto parsed = arguments_from_text(args);
    if (!parsed) return parsed.failure();
    CommandOutcome answer = fail("no answer");
    int answers = 0;
    table_.engine().submit(Face::local, name, std::move(*parsed), [&](CommandOutcome outcome) {
      answer = std::move(outcome);
      ++answers;
    });
    if (answers != 1) return fail("answered " + std::to_string(answers) + " times");
    return answer;
  }

  // `run` as one text (see outcome_text).
  std::string text(std::string_view name, std::string_view args) {
    return outcome_text(run(name, args));
  }

  // Dispatches any command; the future is fulfilled by its one answer, from whichever thread.
  std::shared_future<CommandOutcome> start(std::string_view name, std::string_view args) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    std::shared_future<CommandOutcome> answer = promise->get_future().share();
    auto parsed = arguments_from_text(args);
    if (!parsed) {
      promise->set_value(parsed.failure());
      return answer;
    }
    table_.engine().submit(
        Face::local, name, std::move(*parsed),
        [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
    return answer;
  }

  // The answer as one text, or nothing when none came within `limit`.
  std::optional<std::string> text_within(std::string_view name, std::string_view args,
                                         std::chrono::milliseconds limit) {
    auto answer = start(name, args);
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return outcome_text(answer.get());
  }

  RecordingHost& host() { return host_; }
  const CommandTable& table() const { return table_; }

 private:
  RecordingHost host_;
  CommandTable table_{host_};  // destroyed first: joins the workers still running
};

}  // namespace velmora::test_support
