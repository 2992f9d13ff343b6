#include "shell/close_question.hpp"

#include <string_view>

namespace velmora::shell {

namespace {

// The operator's name of each background command; one not named here shows as it is called.
std::string job_label(std::string_view command) {
  struct Label {
    std::string_view command;
    std::string_view label;
  };
  static constexpr Label kLabels[] = {
      {"send_file_to_device", "上传文件"},   {"distribute_video", "分发视频到墙"},
      {"slice_video", "切割视频"},           {"apply_snapshot", "应用快照"},
      {"apply_stored_snapshot", "应用快照"}, {"restore_wall", "恢复墙面"},
  };
  for (const Label& entry : kLabels)
    if (entry.command == command) return std::string(entry.label);
  return std::string(command);
}

// The registry's stage before a job's first event.
constexpr std::string_view kAccepted = "accepted";
// A preview only draws the wall map: closing loses nothing of it.
constexpr std::string_view kPreview = "video_preview";

std::string job_line(const RunningJob& job) {
  std::string line = "· " + job_label(job.command) + "：";
  line += job.stage.empty() || job.stage == kAccepted ? std::string("等待开始") : job.stage;
  if (job.total > 0) {
    const std::uint64_t done = job.current >= job.total ? job.total : job.current;
    line += "（" + std::to_string(done * 100 / job.total) + "%）";
  }
  return line;
}

}  // namespace

std::optional<std::string> close_question(const std::vector<RunningJob>& jobs) {
  std::vector<std::string> lines;
  for (const RunningJob& job : jobs)
    if (job.command != kPreview) lines.push_back(job_line(job));
  if (lines.empty()) return std::nullopt;
  std::string text = "仍有 " + std::to_string(lines.size()) + " 个任务在运行：\n";
  for (const std::string& line : lines) text += line + "\n";
  text += "关闭窗口会取消这些任务，未传完的文件不会留在设备上。仍要关闭吗？";
  return text;
}

}  // namespace velmora::shell
