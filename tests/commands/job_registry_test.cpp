// SPDX-License-Identifier: MIT
// The engine's job registry on its own: a job's states and JSON, its progress from events,
// retention on an injected clock, the bound on what it holds, its ids and the id check.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "commands/job_registry.hpp"
#include "common/progress.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  JobRegistry::Now reader() {
    return [this] { return now; };
  }
};

std::string json_of(const Job& job) {
  return json::write_compact(job_json(job));
}

TEST(JobRegistryTest, AJobRunsReportsProgressAndEndsOnce) {
  FakeClock clock;
  JobRegistry board({}, clock.reader());
  ASSERT_TRUE(board.begin("j", "send_file_to_device", "http").ok());
  EXPECT_EQ(
      json_of(*board.find("j")),
      R"({"id":"j","command":"send_file_to_device","face":"http","state":"running","stage":"accepted",)"
      R"("progress":{"current":0,"total":0}})");
  // An upload's payload (an Object): the message is the stage.
  board.progress("j", ProgressPayload{10, 40, "正在发送 a.mp4..."}.to_json());
  // A distribution's payload (a Record with a stage); a count without a total changes nothing.
  board.progress("j", json::Record{{"jobId", "j"}, {"stage", "uploading"}, {"current", 3}});
  EXPECT_EQ(
      json_of(*board.find("j")),
      R"({"id":"j","command":"send_file_to_device","face":"http","state":"running","stage":"uploading",)"
      R"("progress":{"current":10,"total":40}})");

  ASSERT_TRUE(board.finish("j", Outcome<json::Value>(json::Value("存好了"))));
  const auto ended = board.find("j");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(
      json_of(*ended),
      R"({"id":"j","command":"send_file_to_device","face":"http","state":"done","stage":"done",)"
      R"("progress":{"current":10,"total":40},"value":"存好了"})");
  // Nothing changes a finished job.
  board.progress("j", ProgressPayload{40, 40, "late"}.to_json());
  EXPECT_FALSE(board.finish("j", fail("again", FailureKind::io)));
  EXPECT_EQ(json_of(*board.find("j")), json_of(*ended));
  EXPECT_FALSE(board.finish("nobody", Outcome<json::Value>(json::Value("x"))));
}

// One state at a time: a device of a running job that is done (or failed) does not make the job
// look ended; the job's stage keeps what it was until the job itself ends.
TEST(JobRegistryTest, ARunningJobNeverShowsAFinalStage) {
  JobRegistry board;
  ASSERT_TRUE(board.begin("j", "distribute_video", "window").ok());
  board.progress("j", json::Record{{"ip", "10.0.0.2"}, {"stage", "uploading"}});
  for (const char* final_stage : {"done", "failed", "cancelled"}) {
    board.progress("j", json::Record{{"ip", "10.0.0.2"}, {"stage", final_stage}});
    const Job job = *board.find("j");
    EXPECT_EQ(job.state, JobState::running) << final_stage;
    EXPECT_EQ(job.stage, "uploading") << final_stage;
  }
  board.finish("j", fail("stopped", FailureKind::cancelled));
  EXPECT_EQ(board.find("j")->stage, "cancelled");
}

// Jobs that answer large values: a list leaves each large value out (its size instead), the job
// read by its id has it, and what the values take together stays bounded, the oldest let go
// first and the newest always kept.
TEST(JobRegistryTest, LargeValuesAreLeftOutOfTheListAndBoundedTogether) {
  FakeClock clock;
  JobRegistry board({.listed_value_bytes = 100, .value_bytes = 2500}, clock.reader());
  const json::Value small("ok");
  const json::Value large(std::string(998, 'v'));  // 1,000 bytes as JSON
  for (const std::string id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(board.begin(id, "video_preview", "http").ok());
    clock.now += 1s;
    ASSERT_TRUE(board.finish(id, Outcome<json::Value>(id == "a" ? small : large)));
  }
  // b, c and d took 3,000 bytes: b's value went, c's and d's stay.
  std::vector<std::string> listed;
  for (const Job& job : board.list()) listed.push_back(json_of(job));
  const std::string head = R"({"id":")";
  const std::string tail =
      R"(","command":"video_preview","face":"http","state":"done","stage":"done",)"
      R"("progress":{"current":0,"total":0},)";
  EXPECT_EQ(listed, (std::vector<std::string>{
                        head + "a" + tail + R"("value":"ok"})",
                        head + "b" + tail + R"("valueBytes":1000,"valueGone":true})",
                        head + "c" + tail + R"("valueBytes":1000})",
                        head + "d" + tail + R"("valueBytes":1000})",
                    }));
  EXPECT_EQ(board.find("c")->value, large);
  EXPECT_EQ(board.find("d")->value, large);
  EXPECT_EQ(json_of(*board.find("b")),
            head + "b" + tail + R"("valueBytes":1000,"valueGone":true})");
  // A stage or an error text naming something huge is kept short, cut at a character.
  ASSERT_TRUE(board.begin("long", "apply_snapshot", "http").ok());
  const std::string huge = "已应用 " + std::string(100000, '9');
  board.progress("long", json::Record{{"message", huge}});
  EXPECT_EQ(board.find("long")->stage, huge.substr(0, 253) + "…");
  EXPECT_LE(board.find("long")->stage.size(), 256u);
  ASSERT_TRUE(board.finish("long", fail("无法连接：" + std::string(100000, '9'))));
  EXPECT_EQ(board.find("long")->error,
            ("无法连接：" + std::string(4093, '9')).substr(0, 4093) + "…");
  // A value larger than the whole bound is kept while it is the newest.
  JobRegistry tight({.listed_value_bytes = 100, .value_bytes = 10}, clock.reader());
  ASSERT_TRUE(tight.begin("big", "video_preview", "http").ok());
  ASSERT_TRUE(tight.finish("big", Outcome<json::Value>(large)));
  EXPECT_EQ(tight.find("big")->value, large);
  // Replaced and expired jobs give their bytes back: a new value fits again.
  clock.now += 601s;
  ASSERT_TRUE(board.begin("e", "video_preview", "http").ok());
  ASSERT_TRUE(board.finish("e", Outcome<json::Value>(large)));
  ASSERT_TRUE(board.begin("f", "video_preview", "http").ok());
  ASSERT_TRUE(board.finish("f", Outcome<json::Value>(large)));
  EXPECT_EQ(board.find("e")->value, large);
  EXPECT_EQ(board.find("f")->value, large);
}

TEST(JobRegistryTest, AFailureEndsFailedOrCancelledWithTextAndKind) {
  const struct {
    FailureKind kind;
    const char* json;
  } cases[] = {
      {FailureKind::unreachable,
       R"({"id":"j","command":"c","face":"http","state":"failed","stage":"failed","progress":{"current":0,)"
       R"("total":0},"error":{"text":"t","kind":"unreachable"}})"},
      {FailureKind::cancelled,
       R"({"id":"j","command":"c","face":"http","state":"cancelled","stage":"cancelled","progress":{)"
       R"("current":0,"total":0},"error":{"text":"t","kind":"cancelled"}})"},
      {FailureKind::busy,
       R"({"id":"j","command":"c","face":"http","state":"failed","stage":"failed","progress":{"current":0,)"
       R"("total":0},"error":{"text":"t","kind":"busy"}})"},
  };
  for (const auto& c : cases) {
    JobRegistry board;
    ASSERT_TRUE(board.begin("j", "c", "http").ok());
    ASSERT_TRUE(board.finish("j", fail("t", c.kind)));
    const auto ended = board.find("j");
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(json_of(*ended), c.json);
  }
}

TEST(JobRegistryTest, FinishedJobsAreKeptTheirTimeRunningOnesForever) {
  FakeClock clock;
  JobRegistry board({.keep = 600s, .most = 10}, clock.reader());
  ASSERT_TRUE(board.begin("early", "c", "http").ok());
  ASSERT_TRUE(board.begin("long", "c", "http").ok());
  board.finish("early", Outcome<json::Value>(json::Value("ok")));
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

TEST(JobRegistryTest, TheBoardIsBoundedOldestFinishedFirstAndNeverARunningJob) {
  FakeClock clock;
  JobRegistry board({.keep = 600s, .most = 3}, clock.reader());
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(board.begin(id, "x", "http").ok());
  // Every place holds a running job: refused.
  const auto refused = board.begin("d", "x", "http");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), FailureKind::busy);
  board.finish("c", Outcome<json::Value>(json::Value("ok")));
  board.finish("b", Outcome<json::Value>(json::Value("ok")));
  ASSERT_TRUE(board.begin("d", "x", "http").ok());
  std::vector<std::string> ids;
  for (const Job& job : board.list()) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
}

TEST(JobRegistryTest, ARunningIdIsRefusedAFinishedOneReplaced) {
  JobRegistry board;
  ASSERT_TRUE(board.begin("cue", "x", "http").ok());
  const auto twin = board.begin("cue", "y", "http");
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.error(), "任务已在运行：cue");
  EXPECT_EQ(twin.kind(), FailureKind::busy);
  board.finish("cue", fail("t", FailureKind::io));
  ASSERT_TRUE(board.begin("cue", "y", "http").ok());
  ASSERT_EQ(board.list().size(), 1u);
  EXPECT_EQ(board.find("cue")->command, "y");
  EXPECT_EQ(board.find("cue")->state, JobState::running);
}

TEST(JobRegistryTest, FreshIdsCarryTheTagAndSkipWhatIsHeld) {
  JobRegistry board({}, std::chrono::steady_clock::now, "t");
  ASSERT_TRUE(board.begin("j-t-2", "x", "osc").ok());
  EXPECT_EQ(board.fresh_id(), "j-t-1");
  EXPECT_EQ(board.fresh_id(), "j-t-3");
  EXPECT_TRUE(check_job_id(board.fresh_id()).ok());
}

TEST(JobRegistryTest, TwoRegistriesIssueDifferentIds) {
  // As two runs of the service: each draws its own tag.
  std::set<std::string> ids;
  for (int run = 0; run < 8; ++run) ids.insert(JobRegistry().fresh_id());
  EXPECT_EQ(ids.size(), 8u);
}

TEST(JobRegistryTest, TheIdCheckSaysWhy) {
  const struct {
    std::string id;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"cue-7", ""},
      {"a.b_c~d", ""},
      {std::string(64, 'a'), ""},
      {"", "jobId must be 1 to 64 characters"},
      {std::string(65, 'a'), "jobId must be 1 to 64 characters"},
      {"a b", "jobId may hold only letters, digits, '-', '_', '.' and '~'"},
      {"a/b", "jobId may hold only letters, digits, '-', '_', '.' and '~'"},
      // A path folds these into another one.
      {".", "jobId may not be \".\" or \"..\""},
      {"..", "jobId may not be \".\" or \"..\""},
      {"...", ""},
      {".a", ""},
  };
  for (const auto& c : cases) {
    const Status checked = check_job_id(c.id);
    EXPECT_EQ(checked.ok(), c.refusal.empty()) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error(), c.refusal) << c.id;
      EXPECT_EQ(checked.kind(), FailureKind::invalid_argument) << c.id;
    }
  }
}

}  // namespace
}  // namespace velmora
