// SPDX-License-Identifier: MIT
// The question the window asks before it closes with jobs running.
#include "shell/close_question.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {
namespace {

// The expected questions end with this text. The line break before it belongs to the last job's
// line, so the string must not start with one.
const std::string kEnd = "关闭窗口会取消这些任务，未传完的文件不会留在设备上。仍要关闭吗？";

// The two numbers of a job give its share: 650 of 1000 reads 65%, 2 of 3 reads 66%, and 7 of 3 is
// held at 100%. With 0 of 0 the line says 等待开始 instead. A preview is neither counted nor listed,
// and a command without a label appears under its raw name.
TEST(CloseQuestion, NamesEachRunningJobWithItsStageAndShare) {
  struct Case {
    std::string name;
    std::vector<RunningJob> jobs;
    std::optional<std::string> question;
  };
  const std::vector<Case> cases = {
      {"nothing runs", {}, std::nullopt},
      {"only a preview, which loses nothing", {{"video_preview", "accepted", 0, 0}}, std::nullopt},
      {"an upload at 65 %",
       {{"send_file_to_device", "正在发送 big1g.bin...", 650, 1000}},
       "仍有 1 个任务在运行：\n· 上传文件：正在发送 big1g.bin...（65%）\n" + kEnd},
      {"a job waiting for its first event, a preview beside it, an unnamed command",
       {{"distribute_video", "accepted", 0, 0},
        {"video_preview", "accepted", 0, 0},
        {"future_job", "", 0, 0}},
       "仍有 2 个任务在运行：\n· 分发视频到墙：等待开始\n· future_job：等待开始\n" + kEnd},
      {"progress past its total shows as whole, a share rounds down",
       {{"apply_stored_snapshot", "10.77.0.14", 7, 3}, {"restore_wall", "uploading", 2, 3}},
       "仍有 2 个任务在运行：\n· 应用快照：10.77.0.14（100%）\n· 恢复墙面：uploading（66%）\n" +
           kEnd},
      {"slicing and an apply by snapshot",
       {{"slice_video", "正在切割第 3/4 块", 3, 4}, {"apply_snapshot", "accepted", 0, 0}},
       "仍有 2 个任务在运行：\n· 切割视频：正在切割第 3/4 块（75%）\n· 应用快照：等待开始\n" +
           kEnd},
  };
  // An empty string does not equal std::nullopt, so the first two cases demand no question at all.
  for (const Case& c : cases) EXPECT_EQ(close_question(c.jobs), c.question) << c.name;
}

}  // namespace
}  // namespace velmora::shell
