// The jobs of /api/v1/jobs without sockets: the job's states and JSON, its progress from events,
// retention on an injected clock and the bound on the board, and the checks of a job request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "common/progress.hpp"
#include "serve/http_api.hpp"
#include "serve/jobs.hpp"
#include "support/hosts.hpp"

namespace velmora::serve {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  JobBoard::Now reader() {
    return [this] { return now; };
  }
};

std::string json_of(const Job& job) {
  return json::write_compact(job_json(job));
}

TEST(JobBoardTest, AJobRunsReportsProgressAndEndsOnce) {
  FakeClock clock;
  JobBoard board({}, clock.reader());
  ASSERT_TRUE(board.begin("j", "send_file_to_device").ok());
  EXPECT_EQ(json_of(*board.find("j")),
            R"({"id":"j","command":"send_file_to_device","state":"running","stage":"accepted",)"
            R"("progress":{"current":0,"total":0}})");
  // An upload's payload (an Object): the message is the stage.
  board.progress("j", ProgressPayload{10, 40, "正在发送 a.mp4..."}.to_json());
  // A distribution's payload (a Record with a stage); a count without a total changes nothing.
  board.progress("j", json::Record{{"jobId", "j"}, {"stage", "uploading"}, {"current", 3}});
  EXPECT_EQ(json_of(*board.find("j")),
            R"({"id":"j","command":"send_file_to_device","state":"running","stage":"uploading",)"
            R"("progress":{"current":10,"total":40}})");

  const auto ended = board.finish("j", CommandOutcome(json::Value("存好了")));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(json_of(*ended),
            R"({"id":"j","command":"send_file_to_device","state":"done","stage":"done",)"
            R"("progress":{"current":10,"total":40},"value":"存好了"})");
  // Nothing changes a finished job.
  board.progress("j", ProgressPayload{40, 40, "late"}.to_json());
  EXPECT_FALSE(board.finish("j", fail("again", FailureKind::io)).has_value());
  EXPECT_EQ(json_of(*board.find("j")), json_of(*ended));
  EXPECT_FALSE(board.finish("nobody", CommandOutcome(json::Value("x"))).has_value());
}

TEST(JobBoardTest, AFailureEndsFailedOrCancelledWithTextAndKind) {
  const struct {
    FailureKind kind;
    const char* json;
  } cases[] = {
      {FailureKind::unreachable,
       R"({"id":"j","command":"c","state":"failed","stage":"failed","progress":{"current":0,)"
       R"("total":0},"error":{"text":"t","kind":"unreachable"}})"},
      {FailureKind::cancelled,
       R"({"id":"j","command":"c","state":"cancelled","stage":"cancelled","progress":{)"
       R"("current":0,"total":0},"error":{"text":"t","kind":"cancelled"}})"},
      {FailureKind::busy,
       R"({"id":"j","command":"c","state":"failed","stage":"failed","progress":{"current":0,)"
       R"("total":0},"error":{"text":"t","kind":"busy"}})"},
  };
  for (const auto& c : cases) {
    JobBoard board;
    ASSERT_TRUE(board.begin("j", "c").ok());
    const auto ended = board.finish("j", fail("t", c.kind));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(json_of(*ended), c.json);
  }
}

TEST(JobBoardTest, FinishedJobsAreKeptTheirTimeRunningOnesForever) {
  FakeClock clock;
  JobBoard board({.keep = 600s, .most = 10}, clock.reader());
  ASSERT_TRUE(board.begin("early", "c").ok());
  ASSERT_TRUE(board.begin("long", "c").ok());
  board.finish("early", CommandOutcome(json::Value("ok")));
  clock.now += 599s;
  EXPECT_TRUE(board.find("early").has_value()) << "gone before its ten minutes";
  clock.now += 1s;
  EXPECT_FALSE(board.find("early").has_value()) << "kept past its ten minutes";
  clock.now += 24h;
  ASSERT_TRUE(board.find("long").has_value());
  // Its time counts from its end, not its start.
  board.finish("long", fail("t", FailureKind::io));
  clock.now += 599s;
  ASSERT_EQ(board.list().size(), 1u);
  clock.now += 1s;
  EXPECT_TRUE(board.list().empty());
}

TEST(JobBoardTest, TheBoardIsBoundedOldestFinishedFirstAndNeverARunningJob) {
  FakeClock clock;
  JobBoard board({.keep = 600s, .most = 3}, clock.reader());
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(board.begin(id, "x").ok());
  // Every place holds a running job: refused.
  const auto refused = board.begin("d", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), FailureKind::busy);
  board.finish("c", CommandOutcome(json::Value("ok")));
  board.finish("b", CommandOutcome(json::Value("ok")));
  ASSERT_TRUE(board.begin("d", "x").ok());
  std::vector<std::string> ids;
  for (const Job& job : board.list()) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
}

TEST(JobBoardTest, ARunningIdIsRefusedAFinishedOneReplaced) {
  JobBoard board;
  ASSERT_TRUE(board.begin("cue", "x").ok());
  const auto twin = board.begin("cue", "y");
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.error(), "任务已在运行：cue");
  EXPECT_EQ(twin.kind(), FailureKind::busy);
  board.finish("cue", fail("t", FailureKind::io));
  ASSERT_TRUE(board.begin("cue", "y").ok());
  ASSERT_EQ(board.list().size(), 1u);
  EXPECT_EQ(board.find("cue")->command, "y");
  EXPECT_EQ(board.find("cue")->state, JobState::running);
}

TEST(JobBoardTest, FreshIdsSkipWhatIsTaken) {
  JobBoard board;
  ASSERT_TRUE(board.begin("job-1", "x").ok());
  EXPECT_EQ(board.fresh_id([](std::string_view id) { return id == "job-2"; }), "job-3");
  EXPECT_EQ(board.fresh_id(), "job-4");
}

class JobRequest : public ::testing::Test {
 protected:
  JobRequest() { register_all_commands(table); }

  std::variant<JobStart, HttpReply> start(std::string_view body, const JobIdTaken& taken = {}) {
    auto args = command_arguments(body);
    return start_job(*table.find("send_file_to_device"), std::get<Arguments>(std::move(args)),
                     board, taken);
  }

  test_support::NullHost host;
  CommandTable table{host};
  JobBoard board;
};

TEST_F(JobRequest, TheServiceNamesAJobUnlessTheBodyDoes) {
  auto named = start(R"({"ip":"127.0.0.1","filePath":"/f","jobId":"cue-7"})");
  ASSERT_TRUE(std::holds_alternative<JobStart>(named));
  EXPECT_EQ(std::get<JobStart>(named).job.id, "cue-7");
  const HttpReply started = job_started_reply(std::get<JobStart>(named).job);
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.location, "/api/v1/jobs/cue-7");

  auto unnamed = start(R"({"ip":"127.0.0.1","filePath":"/f"})");
  ASSERT_TRUE(std::holds_alternative<JobStart>(unnamed));
  EXPECT_EQ(std::get<JobStart>(unnamed).job.id, "job-1");
  // The engine learns the id from the arguments.
  const auto& args = std::get<json::Node>(std::get<JobStart>(unnamed).args);
  ASSERT_NE(args.find("jobId"), nullptr);
  EXPECT_EQ(args.find("jobId")->string, "job-1");
  EXPECT_EQ(board.list().size(), 2u);
}

TEST_F(JobRequest, RefusedBeforeAnythingRuns) {
  const std::string ok = R"("ip":"127.0.0.1","filePath":"/f")";
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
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
  for (const auto& c : cases) {
    auto refused = start(c.body, [](std::string_view id) { return id == "taken"; });
    ASSERT_TRUE(std::holds_alternative<HttpReply>(refused)) << c.body;
    EXPECT_EQ(std::get<HttpReply>(refused).status, c.status) << c.body;
    EXPECT_EQ(std::get<HttpReply>(refused).body, c.reply) << c.body;
  }
  EXPECT_TRUE(board.list().empty()) << "a refused request left a job";
}

TEST_F(JobRequest, DeleteCancelsARunningJobAndLeavesAFinishedOne) {
  std::vector<std::string> asked;
  const auto cancel = [&](std::string_view id) {
    asked.emplace_back(id);
    return true;
  };
  ASSERT_TRUE(board.begin("run", "send_file_to_device").ok());
  ASSERT_TRUE(board.begin("over", "send_file_to_device").ok());
  board.finish("over", CommandOutcome(json::Value("ok")));

  const HttpReply running = cancel_job(board, "run", cancel);
  EXPECT_EQ(running.status, 202);
  EXPECT_EQ(running.body, json_of(*board.find("run")));
  const HttpReply finished = cancel_job(board, "over", cancel);
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, json_of(*board.find("over")));
  EXPECT_EQ(cancel_job(board, "none", cancel).status, 404);
  EXPECT_EQ(asked, std::vector<std::string>{"run"});

  EXPECT_EQ(read_job(board, "none").body, R"({"error":"no such job: none","kind":"not_found"})");
  EXPECT_EQ(job_list_reply(board.list()).body,
            "[" + json_of(*board.find("run")) + "," + json_of(*board.find("over")) + "]");
}

}  // namespace
}  // namespace velmora::serve
