#pragma once
// Runs the console's commands the way a front end does: the real command table, a host whose
// paths point nowhere useful (these commands need none), one answer per request.

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "commands/registry.hpp"

namespace velmora::testing {

class QuietHost : public Host {
 public:
  void emit(std::string_view, const json::Value&) override {}
  Outcome<std::filesystem::path> resource_dir() const override {
    return fail("no resource dir in this test");
  }
  Outcome<std::filesystem::path> data_dir() const override {
    return fail("no data dir in this test");
  }
};

class CommandRunner {
 public:
  CommandRunner() { register_all_commands(table_); }

  // `args` is the JSON text of the arguments object.
  CommandOutcome run(std::string_view name, std::string_view args) {
    auto parsed = arguments_from_text(args);
    if (!parsed) return parsed.failure();
    CommandOutcome answer = fail("no answer");
    int answers = 0;
    table_.dispatch(name, std::move(*parsed), [&](CommandOutcome outcome) {
      answer = std::move(outcome);
      ++answers;
    });
    if (answers != 1) return fail("answered " + std::to_string(answers) + " times");
    return answer;
  }

  // The success text, or "error: " + the failure text.
  std::string text(std::string_view name, std::string_view args) {
    CommandOutcome outcome = run(name, args);
    if (!outcome) return "error: " + outcome.error();
    if (const auto* s = outcome->get_if<std::string>()) return *s;
    return json::write_compact(*outcome);
  }

 private:
  QuietHost host_;
  CommandTable table_{host_};
};

}  // namespace velmora::testing
