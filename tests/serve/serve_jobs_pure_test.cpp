// SPDX-License-Identifier: MIT
// The jobs of /api/v1/jobs without sockets: what the HTTP side answers a job request the engine
// takes or refuses, and reading and cancelling a job by its id.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/engine.hpp"
#include "commands/job_registry.hpp"
#include "commands/registry.hpp"
#include "common/progress.hpp"
#include "serve/http_api.hpp"
#include "support/hosts.hpp"

namespace velmora::serve {
namespace {

using namespace std::chrono_literals;

// Expected bodies go through the same job_json as the replies, so a comparison with it proves
// which record was answered, not how its fields are spelled.
std::string json_of(const Job& job) {
  return json::write_compact(job_json(job));
}

// Puts a request body through the two steps of a job request, reading the arguments and then
// submitting to the engine, and folds both outcomes into one variant that tests can inspect
// without a socket.
class JobRequest : public ::testing::Test {
 protected:
  JobRequest() {
    register_all_commands(table);
    // A job that runs until it is cancelled.
    table.add(define_command<>("hold", Run::background, {}, "until cancelled",
                               std::function([](CallContext& ctx) -> CommandOutcome {
                                 std::mutex mutex;
                                 std::condition_variable_any never;
                                 // The mutex guards nothing and nobody notifies: the predicate is
                                 // constantly false, so only a stop request on ctx.stop ends the
                                 // wait. The _any variant is needed because its wait accepts a
                                 // stop token.
                                 std::unique_lock lock(mutex);
                                 never.wait(lock, ctx.stop, [] { return false; });
                                 return fail("已取消", FailureKind::cancelled);
                               })));
  }

  // What the HTTP side answers POST /api/v1/jobs/{command}: the job the engine took, or the
  // refusal of the request.
  std::variant<Job, HttpReply> start(std::string_view body,
                                     std::string_view command = "send_file_to_device") {
    // A body that cannot be turned into arguments ends here with its own reply, and the engine
    // never sees it.
    auto args = command_arguments(body);
    if (auto* refusal = std::get_if<HttpReply>(&args)) return *refusal;
    // A job's answer comes when it ends, after this returns.
    auto refused = std::make_shared<std::optional<CommandOutcome>>();
    // The callback holds its own share of the optional, since a job that ends after start() has
    // returned still writes its outcome there; a reference to a local would dangle.
    const std::string id =
        table.engine().submit(Face::http, command, std::move(std::get<Arguments>(args)),
                              [refused](CommandOutcome outcome) { *refused = std::move(outcome); });
    // An empty id means refusal, and the callback must have run inside submit() by then: value()
    // throws if no outcome was stored.
    if (id.empty()) return job_refused_reply(refused->value().failure());
    return table.engine().find_job(id).value();
  }

  // Must stay declared above table, which is initialized from it: members are built in declaration
  // order and destroyed in reverse.
  test_support::NullHost host;
  CommandTable table{host};
};

TEST_F(JobRequest, TheEngineNamesAJobUnlessTheBodyDoes) {
  auto named = start(R"({"jobId":"cue-7"})", "hold");
  ASSERT_TRUE(std::holds_alternative<Job>(named));
  EXPECT_EQ(std::get<Job>(named).id, "cue-7");
  EXPECT_EQ(std::get<Job>(named).face, "http");
  const HttpReply started = job_started_reply(std::get<Job>(named));
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.location, "/api/v1/jobs/cue-7");

  auto unnamed = start("{}", "hold");
  ASSERT_TRUE(std::holds_alternative<Job>(unnamed));
  EXPECT_TRUE(std::get<Job>(unnamed).id.starts_with("j-")) << std::get<Job>(unnamed).id;
  // Neither hold job can end by itself, so both are still listed and the count does not depend on
  // timing.
  EXPECT_EQ(table.engine().list_jobs().size(), 2u);
  table.engine().stop();
}

TEST_F(JobRequest, RefusedBeforeAnythingRuns) {
  // Keeps the id "taken" in use for the whole test; with a command that finishes, the 409 case
  // below would depend on timing.
  ASSERT_TRUE(std::holds_alternative<Job>(start(R"({"jobId":"taken"})", "hold")));
  // Members without the braces, so that each case can append its own jobId; both required
  // arguments are present, which leaves the jobId as the only reason to refuse.
  const std::string ok = R"("ip":"127.0.0.1","filePath":"/f")";
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"[]", 400,
       R"({"error":"body is not a JSON object: found sequence","kind":"invalid_argument"})"},
      {"{" + ok + R"(,"jobId":5})", 400,
       R"({"error":"jobId is not a string: found integer `5`","kind":"invalid_argument"})"},
      {"{" + ok + R"(,"jobId":""})", 400,
       R"({"error":"jobId must be 1 to 64 characters","kind":"invalid_argument"})"},
      {"{" + ok + R"(,"jobId":")" + std::string(65, 'a') + "\"}", 400,
       R"({"error":"jobId must be 1 to 64 characters","kind":"invalid_argument"})"},
      {"{" + ok + R"(,"jobId":"a b"})", 400,
       R"({"error":"jobId may hold only letters, digits, '-', '_', '.' and '~'","kind":"invalid_argument"})"},
      {"{" + ok + R"(,"jobId":"taken"})", 409, R"({"error":"任务已在运行：taken","kind":"busy"})"},
      {R"({"ip":"127.0.0.1"})", 400,
       R"({"error":"invalid args `filePath` for command `send_file_to_device`: command )"
       R"(send_file_to_device missing required key filePath","kind":"invalid_argument"})"},
  };
  // Every body goes to the default command, send_file_to_device. The 65-letter id is one over the
  // limit of 64.
  for (const auto& c : cases) {
    auto refused = start(c.body);
    ASSERT_TRUE(std::holds_alternative<HttpReply>(refused)) << c.body;
    EXPECT_EQ(std::get<HttpReply>(refused).status, c.status) << c.body;
    EXPECT_EQ(std::get<HttpReply>(refused).body, c.reply) << c.body;
  }
  // The one job left is "taken" itself.
  EXPECT_EQ(table.engine().list_jobs().size(), 1u) << "a refused request left a job";
  table.engine().stop();
}

// Works on a bare registry, with no engine or threads: begin and finish set each job's state by
// hand, and the lambdas passed to cancel_job play the engine's part.
TEST(JobLookup, DeleteCancelsARunningJobAndLeavesAFinishedOne) {
  JobRegistry board;
  const auto find = [&board](std::string_view id) { return board.find(id); };
  std::vector<std::string> asked;
  // Records the id and claims success without touching the board, so "run" stays running and its
  // 202 body equals the unchanged record.
  const auto cancel = [&](std::string_view id) {
    asked.emplace_back(id);
    return true;
  };
  ASSERT_TRUE(board.begin("run", "send_file_to_device", "http").ok());
  ASSERT_TRUE(board.begin("over", "send_file_to_device", "http").ok());
  board.finish("over", CommandOutcome(json::Value("ok")));

  const HttpReply running = cancel_job(find, "run", cancel);
  EXPECT_EQ(running.status, 202);
  EXPECT_EQ(running.body, json_of(*board.find("run")));
  const HttpReply finished = cancel_job(find, "over", cancel);
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, json_of(*board.find("over")));
  EXPECT_EQ(cancel_job(find, "none", cancel).status, 404);
  // Neither the finished job nor the unknown id reached the cancel callback.
  EXPECT_EQ(asked, std::vector<std::string>{"run"});

  // A job that waited for a place is cancelled at once: the record answered is its end, one
  // state with its final stage. One that ended between the read and the cancel is not
  // acknowledged: 200 and how it ended.
  ASSERT_TRUE(board.begin("waiting", "send_file_to_device", "http").ok());
  ASSERT_TRUE(board.begin("ending", "send_file_to_device", "http").ok());
  // Ends the job inside the callback, so the body can show "cancelled" only if the record is read
  // after the cancel, not before it.
  const HttpReply at_once = cancel_job(find, "waiting", [&](std::string_view id) {
    return board.finish(id, fail("已取消", FailureKind::cancelled));
  });
  EXPECT_EQ(at_once.status, 202);
  EXPECT_NE(at_once.body.find(R"("state":"cancelled","stage":"cancelled")"), std::string::npos)
      << at_once.body;
  // Plays the lost race: the job is still running when looked up, finishes with "stored" during
  // the callback, and false reports that there was nothing left to cancel.
  const HttpReply too_late = cancel_job(find, "ending", [&](std::string_view id) {
    board.finish(id, CommandOutcome(json::Value("stored")));
    return false;
  });
  EXPECT_EQ(too_late.status, 200);
  EXPECT_NE(too_late.body.find(R"("state":"done","stage":"done")"), std::string::npos)
      << too_late.body;

  EXPECT_EQ(read_job(find, "none").body, R"({"error":"no such job: none","kind":"not_found"})");
  // The list keeps the order in which the jobs began, whatever their state: "run" comes first
  // though it is the only one still running.
  EXPECT_EQ(job_list_reply(board.list()).body,
            "[" + json_of(*board.find("run")) + "," + json_of(*board.find("over")) + "," +
                json_of(*board.find("waiting")) + "," + json_of(*board.find("ending")) + "]");
}

}  // namespace
}  // namespace velmora::serve
