/*
 * Tests how the command table and its engine decode arguments, report failures and run background
 * jobs, using small commands registered on the spot. Each test submits a command by name with a
 * callback that receives the outcome. An inline command answers before submit returns, so a plain
 * local can hold its result; background answers may come from another thread, so those tests wait
 * on promises or on Answers. Gate holds jobs inside their body, which lets a test count how many
 * run at once before it lets them finish.
 */
#include "commands/command_table.hpp"
#include "commands/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include "commands/registry.hpp"
#include "common/sys_error.hpp"
#include "support/command_runner.hpp"

namespace velmora {
namespace {

using test_support::answer_text;
using test_support::NullHost;

// Fixture whose table starts with a single inline command, "echo", that joins its two arguments as
// text:count. Tests that need a background command add their own.
class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    table_.add(define_command<std::string, std::int32_t>(
        "echo", Run::inline_call, {"text", "count"}, "test command",
        std::function([](CallContext&, std::string text, std::int32_t count) -> CommandOutcome {
          return json::Value(text + ":" + std::to_string(count));
        })));
  }

  // Returns the answer as text, "ok:" or "error:" followed by the content. The callback captures a
  // local by reference, which is sound only because echo runs inline; a background command must
  // not go through here.
  std::string call(std::string_view name, Arguments args) {
    std::optional<CommandOutcome> seen;
    table_.engine().submit(Face::local, name, std::move(args),
                           [&](CommandOutcome o) { seen = std::move(o); });
    // The local face answers an inline command before submit returns.
    return seen ? answer_text(*seen) : "<no answer>";
  }
  std::string call(std::string_view name, std::string_view args_text) {
    return call(name, *arguments_from_text(args_text));
  }

  // Declared before table_, which is constructed with it: members are built in this order and
  // destroyed in reverse.
  NullHost host_;
  CommandTable table_{host_};
};

TEST_F(Bridge, DecodesArgumentsInTableOrderWithTheBridgeErrors) {
  struct Case {
    std::string name;
    std::string args;
    std::string answer;
  };
  // Keys are checked in table order and the first bad one is reported: with text 5 and count "x"
  // only `text` is named. Extra keys are ignored, names are case-sensitive, and an array counts as
  // having no keys. 2147483648 is one more than an i32 can hold, so it is an invalid value rather
  // than an invalid type.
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
  // A bytes payload has no keys to look up, so decoding already fails at the first one.
  EXPECT_EQ(call("echo", Arguments{RawBytes{"\x01\x02"}}),
            "error:invalid args `text` for command `echo`: command echo expected a value for key "
            "text but the IPC "
            "call used a bytes payload");
}

// The faces answer by these kinds (HTTP 400 and 404, exit status 2), never by the texts above.
TEST(CommandDeclaration, EachKeyGetsItsSchemaAndWhetherItIsRequired) {
  const Command command = define_command<std::string, std::int32_t, bool, OptionalKey<bool>>(
      "declared", Run::inline_call, {"name", "count", "flag", "later"}, "for the description",
      std::function([](CallContext&, std::string, std::int32_t, bool,
                       OptionalKey<bool>) -> CommandOutcome { return json::Value(); }));
  ASSERT_EQ(command.key_schemas.size(), 4U);
  const std::vector<std::string> types{
      R"({"type":"string"})", R"({"maximum":2147483647,"minimum":-2147483648,"type":"integer"})",
      R"({"type":"boolean"})", R"({"type":"boolean"})"};
  for (std::size_t i = 0; i < types.size(); ++i)
    EXPECT_EQ(json::write_compact(command.key_schemas[i]), types[i]) << command.keys[i];
  // OptionalKey<bool> has the same schema as bool; only this flag tells them apart.
  EXPECT_EQ(command.key_required, (std::vector<bool>{true, true, true, false}));
}

TEST_F(Bridge, ArgumentErrorsAndUnknownCommandsHaveTheirKinds) {
  // Gives nullopt when the command succeeded, so the last echo call below expects exactly that.
  auto kind_of = [this](std::string_view name, Arguments args) {
    std::optional<FailureKind> kind;
    table_.engine().submit(Face::local, name, std::move(args), [&](CommandOutcome o) {
      if (!o) kind = o.kind();
    });
    return kind;
  };
  const auto object = [](std::string_view text) { return *arguments_from_text(text); };
  EXPECT_EQ(kind_of("scan_device", object("{}")), FailureKind::not_found);
  EXPECT_EQ(kind_of("echo", object(R"({"count":2})")), FailureKind::invalid_argument);
  EXPECT_EQ(kind_of("echo", object(R"({"text":"a","count":2.5})")), FailureKind::invalid_argument);
  EXPECT_EQ(kind_of("echo", Arguments{RawBytes{"\x01"}}), FailureKind::invalid_argument);
  EXPECT_EQ(kind_of("echo", object(R"({"text":"a","count":2})")), std::nullopt);
  // Malformed JSON fails while the text is parsed, before any command is looked up.
  EXPECT_EQ(arguments_from_text("{").kind(), FailureKind::invalid_argument);
}

// A long background job must not hold up another request: the first job waits until the second
// has answered, which only works if they run side by side.
TEST_F(Bridge, BackgroundCommandsRunSideBySide) {
  std::promise<void> second_done;
  // Shared because std::function needs a copyable callable, and a plain future can only be moved.
  auto second_done_future = second_done.get_future().share();
  table_.add(define_command<std::int32_t>(
      "wait_for_other", Run::background, {"n"}, "test",
      std::function([second_done_future](CallContext&, std::int32_t) -> CommandOutcome {
        // Blocks until the answer to "quick" has been delivered. If jobs ran one after another,
        // "quick" would never start and the test would hang here.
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
  table_.engine().submit(Face::local, "wait_for_other", *arguments_from_text(R"({"n":1})"),
                         [&](CommandOutcome o) { first_answer.set_value(answer_text(o)); });
  table_.engine().submit(Face::local, "quick", *arguments_from_text(R"({"n":1})"),
                         [&](CommandOutcome o) {
                           // Stored before second_answer is set, so the test thread sees it once
                           // get() returns.
                           answered_on = std::this_thread::get_id();
                           second_answer.set_value(answer_text(o));
                           // Releases the first job; until then first_answer cannot be set.
                           second_done.set_value();
                         });
  EXPECT_EQ(second_answer.get_future().get(), R"(ok:"second")");
  EXPECT_EQ(first_answer.get_future().get(), R"(ok:"first")");
  // A background answer must not be delivered on the thread that submitted it.
  EXPECT_NE(answered_on, caller);
}

TEST_F(Bridge, BackgroundArgumentErrorsArriveLikeResults) {
  table_.add(
      define_command<std::int32_t>("bg", Run::background, {"rows"}, "test",
                                   std::function([](CallContext&, std::int32_t) -> CommandOutcome {
                                     return json::Value("ran");
                                   })));
  std::promise<std::string> answer;
  // The string "2" is not converted to a number, and the failure reaches the responder as any
  // result would.
  table_.engine().submit(Face::local, "bg", *arguments_from_text(R"({"rows":"2"})"),
                         [&](CommandOutcome o) { answer.set_value(answer_text(o)); });
  EXPECT_EQ(
      answer.get_future().get(),
      R"(error:invalid args `rows` for command `bg`: invalid type: string "2", expected i32)");
}

// Counts the jobs inside `run` at once and holds each until released.
class Gate {
 public:
  // Blocks the calling job until open(). The counters change under the lock, and the wait releases
  // it so that other jobs can enter meanwhile.
  void run() {
    std::unique_lock lock(mutex_);
    ++inside_;
    ++entered_;
    // Keeps the peak, since inside_ falls again as jobs leave.
    most_inside_ = std::max(most_inside_, inside_);
    // Wakes wait_entered, which shares this condition variable with the jobs waiting for open_.
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  // The gate stays open: jobs that come later pass straight through but are still counted.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False when `count` jobs have not entered within five seconds.
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= count; });
  }
  // A running total that never falls, unlike inside_, so it also includes jobs that have left.
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int entered_ = 0;
  int most_inside_ = 0;
};

// The command keeps a reference, so the gate must outlive every run of it. The job answers with
// its own number, which shows which submissions were served.
Command gated_command(Gate& gate) {
  return define_command<std::int32_t>(
      "gated", Run::background, {"n"}, "test",
      std::function([&gate](CallContext&, std::int32_t n) -> CommandOutcome {
        gate.run();
        return json::Value(std::to_string(n));
      }));
}

// Collects answers from any thread.
class Answers {
 public:
  // The responder captures this object, so it must stay alive until the last answer has come.
  Responder responder() {
    return [this](CommandOutcome o) {
      std::lock_guard lock(mutex_);
      texts_.push_back(answer_text(o));
      changed_.notify_all();
    };
  }
  // Every answer, sorted, once `count` have come (or what came within ten seconds).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() >= count; });
    std::vector<std::string> sorted = texts_;
    // Jobs may finish in any order; sorting lets a test compare against a fixed list.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

TEST(BackgroundJobs, RunAtMostTheBoundAtOnceAndAnswerEveryQueuedOne) {
  NullHost host;
  Gate gate;
  Answers answers;
  {
    // At most two jobs may run at once, so of the five submitted below three have to queue.
    CommandTable table(host, 2);
    table.add(gated_command(gate));
    for (int n = 1; n <= 5; ++n)
      table.engine().submit(Face::local, "gated",
                            *arguments_from_text(R"({"n":)" + std::to_string(n) + "}"),
                            answers.responder());
    ASSERT_TRUE(gate.wait_entered(2));
    // Gives a third job time to enter if the bound did not hold; without the pause the next check
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gate.entered(), 2) << "the jobs beyond the bound wait";
    gate.open();
    // Two answers come from the jobs held at the gate and three from the queue.
    EXPECT_EQ(answers.wait_for(5), (std::vector<std::string>{R"(ok:"1")", R"(ok:"2")", R"(ok:"3")",
                                                             R"(ok:"4")", R"(ok:"5")"}));
  }
  // Checked after all five have run, so it also covers the queued jobs that started once the gate
  // was open.
  EXPECT_EQ(gate.most_inside(), 2);
}

// What std::thread does when the system has no thread to give: the runner gets the reason.
Outcome<std::thread> no_thread(std::function<void()>) {
  // Takes the body and drops it unrun; the EAGAIN text becomes the reason in the answer.
  return fail(system_error_text(EAGAIN));
}

TEST(BackgroundJobs, NoThreadToBeHadAnswersTheRequestWithAnErrorAndKeepsServing) {
  NullHost host;
  // Captured by reference, so changing it later alters what the same table's next thread start
  // does.
  bool threads_available = false;
  std::atomic<int> starts{0};
  CommandTable table(host, CommandTable::kDefaultMaxRunning, [&](std::function<void()> body) {
    ++starts;
    return threads_available ? start_system_thread(std::move(body)) : no_thread(std::move(body));
  });
  Gate gate;
  table.add(gated_command(gate));
  // Opened beforehand, so a job that does run finishes without waiting.
  gate.open();

  std::optional<std::string> refused;
  table.engine().submit(Face::local, "gated", *arguments_from_text(R"({"n":1})"),
                        [&](CommandOutcome o) { refused = answer_text(o); });
  ASSERT_TRUE(refused.has_value()) << "answered at once, on the caller's thread";
  EXPECT_EQ(*refused, "error:无法启动后台任务：Resource temporarily unavailable (os error 11)");
  // The refused job's body never ran.
  EXPECT_EQ(gate.entered(), 0);

  threads_available = true;
  Answers answers;
  table.engine().submit(Face::local, "gated", *arguments_from_text(R"({"n":2})"),
                        answers.responder());
  EXPECT_EQ(answers.wait_for(1), std::vector<std::string>{R"(ok:"2")"});
  // One refused start and one that succeeded; the earlier refusal did not stop the table from
  // trying again.
  EXPECT_EQ(starts.load(), 2);
}

TEST(BackgroundJobs, AJobThatFindsNoNewThreadWaitsForARunningWorker) {
  NullHost host;
  std::atomic<int> starts{0};
  // The first worker starts; every later thread is refused.
  CommandTable table(host, 4, [&](std::function<void()> body) {
    // The count rises on refused attempts too, so only the very first call can give a real thread.
    return ++starts == 1 ? start_system_thread(std::move(body)) : no_thread(std::move(body));
  });
  Gate gate;
  table.add(gated_command(gate));
  Answers answers;
  // Three jobs stay below the bound of four, so it is the missing threads, not the bound, that
  // make two of them wait.
  for (int n = 1; n <= 3; ++n)
    table.engine().submit(Face::local, "gated",
                          *arguments_from_text(R"({"n":)" + std::to_string(n) + "}"),
                          answers.responder());
  // One job is all that can enter while the gate is shut, as there is a single worker.
  ASSERT_TRUE(gate.wait_entered(1));
  gate.open();
  EXPECT_EQ(answers.wait_for(3), (std::vector<std::string>{R"(ok:"1")", R"(ok:"2")", R"(ok:"3")"}));
  // A peak of one shows that the lone worker took the remaining jobs in turn, and that none was
  // refused for want of a thread.
  EXPECT_EQ(gate.most_inside(), 1);
}

}  // namespace
}  // namespace velmora
