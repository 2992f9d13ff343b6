// The children the console starts, as real processes: what they read as standard input, and the
// time limit of the preview's ffprobe and frame runs on a source that never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/sys_error.hpp"
#include "slicing/child_process.hpp"
#include "slicing/preview.hpp"
#include "support/scratch_dir.hpp"

namespace velmora::slicing {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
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

}  // namespace
}  // namespace velmora::slicing
