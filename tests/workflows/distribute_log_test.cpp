// SPDX-License-Identifier: MIT
// The distribution's cut with a scripted "ffmpeg" on PATH: FFmpeg's chatter goes to the job's log
// file under the state folder, not to the console's streams, and a failed cut shows its last
// lines. (No scan runs here: only the slicing service of the real role services.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "slicing/ffmpeg_lookup.hpp"
#include "support/scratch_dir.hpp"
#include "workflows/distribute.hpp"

namespace velmora::workflows {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

class DistributeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "XDG_STATE_HOME"})
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    scratch.write("bin/ffmpeg",
                  "#!/bin/bash\n"
                  "for i in $(seq 1 30); do echo \"ffmpeg banner $i\" >&2; done\n"
                  "out=\"${@: -1}\"\n"
                  "[[ \"$out\" == *_02.mp4 ]] && { echo 'Conversion failed!' >&2; exit 1; }\n"
                  ": > \"$out\"\n",
                  0755);
    ::setenv("PATH", ((scratch / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_STATE_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScratchDir scratch;
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DistributeLog, FfmpegOutputGoesToTheJobLogAndAFailureShowsItsEnd) {
  RoleServices services(slicing::process_lookup_places(std::nullopt));
  const std::string video = scratch.write("media/show.mp4", "").string();
  const slicing::SliceRequest request{.input_path = video,
                                      .prefix = "",
                                      .group = 1,
                                      .rows = 1,
                                      .cols = 2,
                                      .out_width = 320,
                                      .out_height = 180};

  const std::string caught = (scratch / "stderr").string();
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  auto cut = services.slice(request, {}, {});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  ASSERT_FALSE(cut);
  const fs::path jobs = scratch / "state/com.velmora.console/jobs";
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(jobs)) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].filename().string().starts_with("distribute-")) << logs[0];
  EXPECT_TRUE(cut.error().starts_with("切割 show_(1,2)_组1_02.mp4 时发生错误。\nFFmpeg 输出（" +
                                      logs[0].string() + "）：\n"))
      << cut.error();
  EXPECT_TRUE(cut.error().ends_with("\nffmpeg banner 30\nConversion failed!")) << cut.error();
  // Both tiles' output is in the log, none of it on the console's standard error.
  const std::string log = contents(logs[0]);
  EXPECT_NE(log.find("ffmpeg banner 1\n"), log.rfind("ffmpeg banner 1\n"));
  EXPECT_EQ(contents(caught).find("banner"), std::string::npos);
  EXPECT_TRUE(fs::exists(scratch / "media/show_(1,1)_组1_01.mp4"));
}

}  // namespace
}  // namespace velmora::workflows
