// SPDX-License-Identifier: MIT
// The children the console starts, as real processes: what they read as standard input, and the
// time limit of the preview's ffprobe and frame runs on a source that never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "common/sys_error.hpp"
#include "slicing/child_process.hpp"
#include "slicing/job_log.hpp"
#include "slicing/preview.hpp"
#include "support/scratch_dir.hpp"

namespace velmora::slicing {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using Clock = std::chrono::steady_clock;

// Puts a pipe in place of this process's standard input for the scope, the way a shell's
// terminal or a parent's pipe would be inherited.
class InheritedInput {
 public:
  InheritedInput() {
    EXPECT_EQ(::pipe(ends_), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(ends_[0], STDIN_FILENO);
  }
  ~InheritedInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(ChildProcess, StandardInputIsDevNullWhateverTheConsoleHas) {
  InheritedInput inherited;
  auto run =
      run_capturing_output("readlink", {"/proc/self/fd/0"}, true, 4096, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->output, "/dev/null\n");

  // The same for a run whose output is inherited or sent to a log: the child reads nothing.
  ScratchDir scratch;
  const std::string log = (scratch / "log").string();
  auto plain =
      run_to_completion("/bin/sh", {"-c", "readlink /proc/self/fd/0 > '" + log + "'"}, false);
  ASSERT_TRUE(plain && plain->success());
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "/dev/null");
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class PreviewLimits : public ::testing::Test {
 protected:
  // The preview's job log goes to the scratch folder, not to the user's state folder.
  void SetUp() override {
    if (const char* saved = std::getenv("XDG_STATE_HOME")) saved_ = saved;
    ::setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_STATE_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  std::optional<std::string> saved_;
  // A stand-in ffprobe beside a stand-in ffmpeg; the ffprobe records its pid, then does `body`.
  FfmpegProgram fake_suite(const std::string& ffprobe_body) {
    scratch.write("bin/ffmpeg", "#!/bin/sh\nexit 1\n", 0755);
    scratch.write(
        "bin/ffprobe",
        "#!/bin/sh\necho $$ > '" + (scratch / "ffprobe.pid").string() + "'\n" + ffprobe_body + "\n",
        0755);
    return FfmpegProgram{(scratch / "bin/ffmpeg").string(), false};
  }
  ScratchDir scratch;
};

// A source that never answers (a hung mount, a FIFO swapped in after the check) holds the probe:
// it is killed at 10 s and the preview fails; no process is left.
TEST_F(PreviewLimits, ProbeThatNeverEndsIsKilledAtTheLimit) {
  const auto ffmpeg = fake_suite("exec sleep 120");
  const std::string clip = scratch.write("clip.mp4", "").string();
  const auto start = Clock::now();
  auto preview = make_preview(ffmpeg, clip, 64);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), "无法读取视频：timed out after 10 s");
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(15));
  const pid_t probe = read_pid(scratch / "ffprobe.pid");
  ASSERT_GT(probe, 0);
  EXPECT_FALSE(process_exists(probe));
}

TEST_F(PreviewLimits, SourceThatIsNotARegularFileIsRefusedBeforeAnyChild) {
  const auto ffmpeg = fake_suite("exit 0");
  const std::string fifo = (scratch / "live.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& source :
       {fifo, scratch.mkdir("dir.mp4").string(), std::string("/dev/zero")}) {
    auto preview = make_preview(ffmpeg, source, 64);
    ASSERT_FALSE(preview) << source;
    EXPECT_EQ(preview.error(), "无法读取视频：not a regular file");
    EXPECT_EQ(preview.kind(), FailureKind::invalid_argument);
  }
  auto missing = make_preview(ffmpeg, (scratch / "missing.mp4").string(), 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法读取视频：" + system_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(scratch / "ffprobe.pid"));
}

// What FFmpeg says goes to a log file of the job, not to the console's own streams; a failure
// carries the file's last lines.
class JobLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* saved = std::getenv("XDG_STATE_HOME")) saved_ = saved;
    ::setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_STATE_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  fs::path jobs() const { return scratch / "state" / "com.velmora.console" / "jobs"; }
  std::vector<fs::path> logs() const {
    std::vector<fs::path> found;
    if (fs::exists(jobs()))
      for (const auto& entry : fs::directory_iterator(jobs())) found.push_back(entry.path());
    return found;
  }
  ScratchDir scratch;
  std::optional<std::string> saved_;
};

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(JobLogs, TailKeepsTheLastLinesAndRedrawnStatistics) {
  auto log = JobLog::create(jobs(), "test");
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->with_tail("failed"), "failed");  // nothing written yet
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n";
  text += "frame=1\rframe=2\rframe=3\n\nlast words";
  ASSERT_EQ(::write(log->fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(log->with_tail("failed", 5),
            "failed\nFFmpeg 输出（" + log->path().string() +
                "）：\nline 20\nframe=1\nframe=2\nframe=3\nlast words");
  struct stat info {};
  ASSERT_EQ(::stat(log->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(jobs().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  auto second = JobLog::create(jobs(), "test");
  ASSERT_TRUE(second);
  EXPECT_NE(second->path(), log->path());
}

TEST_F(JobLogs, PreviewFailureShowsTheLogTailAndKeepsTheConsoleQuiet) {
  scratch.write("bin/ffmpeg", "#!/bin/sh\nexit 1\n", 0755);
  scratch.write("bin/ffprobe",
                "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"banner $i\" >&2; done\n"
                "echo 'clip.mp4: moov atom not found' >&2\nexit 1\n",
                0755);
  const std::string clip = scratch.write("clip.mp4", "").string();
  // The console's own standard error, caught for the length of the call.
  const std::string caught = (scratch / "stderr").string();
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  auto preview = make_preview(FfmpegProgram{(scratch / "bin/ffmpeg").string(), false}, clip, 64);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  ASSERT_FALSE(preview);
  const auto written = logs();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].filename().string().starts_with("preview-")) << written[0];
  EXPECT_EQ(preview.error(), "无法读取视频：ffprobe exit code 1\nFFmpeg 输出（" +
                                 written[0].string() +
                                 "）：\nbanner 6\nbanner 7\nbanner 8\nbanner 9\nbanner 10\n"
                                 "banner 11\nbanner 12\nclip.mp4: moov atom not found");
  EXPECT_NE(contents(written[0]).find("banner 1\n"), std::string::npos);
  EXPECT_EQ(contents(caught).find("banner"), std::string::npos);
}

}  // namespace
}  // namespace velmora::slicing
