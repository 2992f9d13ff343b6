// SPDX-License-Identifier: MIT
// The cancellable jobs of a command table: distribute_video's arguments (decoded only: running it
// would scan the network), cancel_job, the job registry, and tile_plan's refusals.
#include <gtest/gtest.h>

#include <future>

#include "commands/engine.hpp"
#include "commands/job_registry.hpp"
#include "commands/registry.hpp"
#include "support/command_runner.hpp"

namespace velmora {
namespace {

using test_support::answer_text;
using test_support::NullHost;

// Each test gets a table of its own with every command registered, so a job id used in one test is
// unknown in the next.
class Jobs : public ::testing::Test {
 protected:
  Jobs() { register_all_commands(table_); }

  // Submits on the local face and blocks until the outcome callback has filled the promise, so a
  // background command can be called like a plain function. `args` must parse, since the result is
  // dereferenced unchecked. The answer is one string to compare: "ok:" and the value as JSON, or
  // "error:" and the text.
  std::string call(std::string_view name, std::string_view args) {
    std::promise<std::string> answer;
    table_.engine().submit(Face::local, name, *arguments_from_text(args),
                           [&](CommandOutcome o) { answer.set_value(answer_text(o)); });
    return answer.get_future().get();
  }

  NullHost host_;
  // Declared after `host_`, whose reference it takes: members are built in this order and
  // destroyed in reverse, so the host outlives the table.
  CommandTable table_{host_};
};

TEST_F(Jobs, DistributeVideoDecodesItsArgumentsWithTheBridgeErrors) {
  const Command* command = table_.find("distribute_video");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->run, Run::background);
  // Left without braces, so that each case can add its own `blendPct`, or none, before closing the
  // object.
  const std::string base =
      R"("jobId":"j","inputPath":"/v.mp4","group":1,"prefix":"","outWidth":1920,"outHeight":1080)";
  // An empty second string means the arguments are accepted. A null `blendPct` passes while an
  // absent one is refused, so the key is required even though its value may be null. In the last
  // case the numeric `jobId` draws no complaint: the first error is the missing `inputPath`.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + base + R"(,"blendPct":20})", ""},
      {"{" + base + R"(,"blendPct":null})", ""},
      {"{" + base + "}",
       "invalid args `blendPct` for command `distribute_video`: command distribute_video missing "
       "required key blendPct"},
      {"{" + base + R"(,"blendPct":"20"})",
       "invalid args `blendPct` for command `distribute_video`: invalid type: string \"20\", "
       "expected i32"},
      // The job id is the engine's: the command neither requires nor decodes it.
      {R"({"inputPath":"/v.mp4","group":1,"prefix":"","outWidth":1920,"outHeight":1080,)"
       R"("blendPct":null})",
       ""},
      {R"({"jobId":7})",
       "invalid args `inputPath` for command `distribute_video`: command distribute_video missing "
       "required key inputPath"},
  };
  for (const auto& [args, error] : cases) {
    const Status checked = command->check_arguments(*arguments_from_text(args));
    EXPECT_EQ(checked ? "" : checked.error(), error) << args;
  }
}

TEST_F(Jobs, CancellingAJobThatDoesNotRunIsRefused) {
  EXPECT_EQ(call("cancel_job", R"({"jobId":"nope"})"), "error:没有正在运行的任务：nope");
  EXPECT_EQ(call("cancel_job", "{}"),
            "error:invalid args `jobId` for command `cancel_job`: command cancel_job missing "
            "required key jobId");
}

// A background job with a jobId, registered by the engine, stopped by cancel_job from another
// request.
TEST_F(Jobs, CancelJobStopsTheRunningJobOfItsTable) {
  std::promise<void> started;
  // The handler holds its job open until a stop is requested. If the stop came before the callback
  // was registered, `std::stop_callback` runs it at once in its constructor, so an early cancel is
  // not lost. `stopped` is declared first because the callback refers to it and must be destroyed
  // before it.
  table_.add(define_command<std::string>(
      "wait_until_cancelled", Run::background, {"jobId"}, "test",
      std::function([&started](CallContext& ctx, std::string) -> CommandOutcome {
        started.set_value();
        std::promise<void> stopped;
        std::stop_callback on_stop(ctx.stop, [&] { stopped.set_value(); });
        stopped.get_future().wait();
        return fail("已取消");
      })));
  std::promise<std::string> job;
  table_.engine().submit(Face::local, "wait_until_cancelled",
                         *arguments_from_text(R"({"jobId":"a"})"),
                         [&](CommandOutcome o) { job.set_value(answer_text(o)); });
  // From here the handler is running, so the cancels below meet a live job.
  started.get_future().wait();
  EXPECT_EQ(call("cancel_job", R"({"jobId":"b"})"), "error:没有正在运行的任务：b");
  // This answer only says that the stop was requested; the job's own outcome arrives through its
  // own callback.
  EXPECT_EQ(call("cancel_job", R"({"jobId":"a"})"), R"(ok:"正在取消：a")");
  // Waiting for that outcome comes before the last cancel, which expects the id to be released by
  // the time the job has answered.
  EXPECT_EQ(job.get_future().get(), "error:已取消");
  // Finished: its id is free again and no longer cancellable.
  EXPECT_EQ(call("cancel_job", R"({"jobId":"a"})"), "error:没有正在运行的任务：a");
}

TEST(JobRegistry, OneRunningJobPerIdUntilItEnds) {
  JobRegistry jobs;
  std::stop_source stop;
  ASSERT_TRUE(jobs.begin("x", "c", "cli", stop).ok());
  // The refused twin must leave the first job's stop source untouched, as the next line checks.
  EXPECT_FALSE(jobs.begin("x", "c", "cli").ok());
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_TRUE(jobs.cancel("x"));
  EXPECT_TRUE(stop.stop_requested());
  // A cancel only requests the stop; it is `finish` that ends the job, after which the id can no
  // longer be cancelled but can begin again.
  jobs.finish("x", fail("t", FailureKind::cancelled));
  EXPECT_FALSE(jobs.cancel("x"));
  EXPECT_TRUE(jobs.begin("x", "c", "cli").ok());
}

TEST_F(Jobs, TilePlanRefusesWhatCannotBeCut) {
  // Each refusal spoils one argument of an otherwise usable request; 200 by 200 shows that the
  // grid has an upper bound too. In the accepted case the 320 pixel overlap is 20 % of the 1600
  // pixel step, not of the 1920 pixel tile: 1600 + 1920 = 3520. At a tenth of that scale the tiles
  // are 192 wide and share columns 160 to 192.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"width":0,"height":180,"rows":1,"cols":2,"blendPct":20,"outWidth":1920,"outHeight":1080})",
       "error:无法计算分块：视频尺寸无效"},
      {R"({"width":320,"height":180,"rows":1,"cols":0,"blendPct":20,"outWidth":1920,"outHeight":1080})",
       "error:无法计算分块：行列数无效"},
      {R"({"width":320,"height":180,"rows":200,"cols":200,"blendPct":20,"outWidth":1920,"outHeight":1080})",
       "error:无法计算分块：行列数无效"},
      {R"({"width":320,"height":180,"rows":1,"cols":2,"blendPct":20,"outWidth":0,"outHeight":1080})",
       "error:无法计算分块：分辨率无效"},
      {R"({"width":320,"height":180,"rows":1,"cols":2,"blendPct":120,"outWidth":1920,"outHeight":1080})",
       "error:无法计算分块：融合带宽 120% 使分块重叠过大"},
      // 1920 x 1080 tiles at 20 % stretch a 1 x 2 wall to 3520 x 1080: the second tile starts at
      // 1600 of 3520, that is at 160 of a 352 pixel wide source.
      {R"({"width":352,"height":108,"rows":1,"cols":2,"blendPct":20,"outWidth":1920,"outHeight":1080})",
       R"(ok:[{"row":1,"col":1,"x":0.0,"y":0.0,"w":192.0,"h":108.0},)"
       R"({"row":1,"col":2,"x":160.0,"y":0.0,"w":192.0,"h":108.0}])"},
  };
  for (const auto& [args, answer] : cases) EXPECT_EQ(call("tile_plan", args), answer) << args;
}

}  // namespace
}  // namespace velmora
