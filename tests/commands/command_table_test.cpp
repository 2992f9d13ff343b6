#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "commands/registry.hpp"
#include "table_kit.hpp"

namespace velmora {
namespace {

using testing::answer_text;
using testing::NullHost;

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    table_.add(define_command<std::string, std::int32_t>(
        "echo", Run::inline_call, {"text", "count"}, "test command",
        std::function([](CallContext&, std::string text, std::int32_t count) -> CommandOutcome {
          return json::Value(text + ":" + std::to_string(count));
        })));
  }

  std::string call(std::string_view name, Arguments args) {
    std::optional<CommandOutcome> seen;
    table_.dispatch(name, std::move(args), [&](CommandOutcome o) { seen = std::move(o); });
    // Inline commands answer before dispatch returns.
    return seen ? answer_text(*seen) : "<no answer>";
  }
  std::string call(std::string_view name, std::string_view args_text) {
    return call(name, *arguments_from_text(args_text));
  }

  NullHost host_;
  CommandTable table_{host_};
};

TEST_F(Bridge, DecodesArgumentsInTableOrderWithTheBridgeErrors) {
  struct Case {
    std::string name;
    std::string args;
    std::string answer;
  };
  const Case cases[] = {
      {"echo", R"({"text":"a","count":2})", R"(ok:"a:2")"},
      {"echo", R"({"count":2,"text":"a","prefix":"ignored"})", R"(ok:"a:2")"},
      {"scan_device", "{}", "error:Command scan_device not found"},
      {"ECHO", R"({"text":"a","count":2})", "error:Command ECHO not found"},
      {"echo", R"({"count":2})",
       "error:invalid args `text` for command `echo`: command echo missing required key text"},
      {"echo", R"({"text":5,"count":"x"})",
       "error:invalid args `text` for command `echo`: invalid type: integer `5`, expected a "
       "string"},
      {"echo", R"({"text":"a","count":2.5})",
       "error:invalid args `count` for command `echo`: invalid type: floating point `2.5`, "
       "expected i32"},
      {"echo", R"({"text":"a","count":2147483648})",
       "error:invalid args `count` for command `echo`: invalid value: integer `2147483648`, "
       "expected i32"},
      {"echo", R"([])",
       "error:invalid args `text` for command `echo`: command echo missing required key text"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
  EXPECT_EQ(call("echo", Arguments{RawBytes{"\x01\x02"}}),
            "error:invalid args `text` for command `echo`: command echo expected a value for key "
            "text but the IPC "
            "call used a bytes payload");
}

// A long background job must not hold up another request: the first job waits until the second
// has answered, which only works if they run side by side.
TEST_F(Bridge, BackgroundCommandsRunSideBySide) {
  std::promise<void> second_done;
  auto second_done_future = second_done.get_future().share();
  table_.add(define_command<std::int32_t>(
      "wait_for_other", Run::background, {"n"}, "test",
      std::function([second_done_future](CallContext&, std::int32_t) -> CommandOutcome {
        second_done_future.wait();
        return json::Value("first");
      })));
  table_.add(
      define_command<std::int32_t>("quick", Run::background, {"n"}, "test",
                                   std::function([](CallContext&, std::int32_t) -> CommandOutcome {
                                     return json::Value("second");
                                   })));
  std::promise<std::string> first_answer;
  std::promise<std::string> second_answer;
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  table_.dispatch("wait_for_other", *arguments_from_text(R"({"n":1})"),
                  [&](CommandOutcome o) { first_answer.set_value(answer_text(o)); });
  table_.dispatch("quick", *arguments_from_text(R"({"n":1})"), [&](CommandOutcome o) {
    answered_on = std::this_thread::get_id();
    second_answer.set_value(answer_text(o));
    second_done.set_value();
  });
  EXPECT_EQ(second_answer.get_future().get(), R"(ok:"second")");
  EXPECT_EQ(first_answer.get_future().get(), R"(ok:"first")");
  EXPECT_NE(answered_on, caller);
}

TEST_F(Bridge, BackgroundArgumentErrorsArriveLikeResults) {
  table_.add(
      define_command<std::int32_t>("bg", Run::background, {"rows"}, "test",
                                   std::function([](CallContext&, std::int32_t) -> CommandOutcome {
                                     return json::Value("ran");
                                   })));
  std::promise<std::string> answer;
  table_.dispatch("bg", *arguments_from_text(R"({"rows":"2"})"),
                  [&](CommandOutcome o) { answer.set_value(answer_text(o)); });
  EXPECT_EQ(
      answer.get_future().get(),
      R"(error:invalid args `rows` for command `bg`: invalid type: string "2", expected i32)");
}

}  // namespace
}  // namespace velmora
