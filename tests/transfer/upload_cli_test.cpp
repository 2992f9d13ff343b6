// SPDX-License-Identifier: MIT
// `velmoractl upload` against velmora-devsim: what a person sees on a terminal, the plain lines
// a script reads, the JSON lines, and the exit status that says whether the device stored it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/devsim_process.hpp"
#include "transfer_test_kit.hpp"

extern char** environ;

namespace velmora::transfer {
namespace {

using test_support::DevsimProcess;
using namespace testkit;

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string velmoractl() {
  return std::string(VELMORA_BUILD_DIR) + "/bin/velmoractl";
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs velmoractl with its output going to files (not a terminal).
CliRun run_piped(const ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), velmoractl());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto out = dir / "stdout.txt";
  const auto err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = -1;
  CliRun run;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_all(out);
  run.err = read_all(err);
  return run;
}

// Runs velmoractl on a pseudo-terminal and returns everything it drew there.
CliRun run_on_terminal(std::vector<std::string> args) {
  args.insert(args.begin(), velmoractl());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CliRun run;
  int master = -1;
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 30;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return run;
  if (child == 0) {
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0)
      run.out.append(buffer, static_cast<std::size_t>(got));
    else if (got < 0 && errno == EINTR)
      continue;
    else
      break;  // EIO once the child has closed the terminal
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(UploadCli, PlainLinesWhenNotATerminalAndExitZeroOnceStored) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "clip.bin", 200000);
  const CliRun run = run_piped(dir, {"upload", device.address(), file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The progress goes to standard error; standard output names what was stored where.
  const auto progress = lines_of(run.err);
  ASSERT_GE(progress.size(), 2U);
  EXPECT_EQ(progress[progress.size() - 2], "正在发送 clip.bin... 200000/200000 bytes (100.0%)");
  EXPECT_EQ(progress.back(), "数据已发完，等待板子硬盘落盘确认... 200000/200000 bytes (100.0%)");
  EXPECT_EQ(lines_of(run.out),
            (std::vector<std::string>{"Stored " + file.string() + " on " + device.address() +
                                      ": 文件发送成功并已安全存入板子！"}));
  EXPECT_TRUE(same_file(file, device.storage() / "clip.bin"));
}

TEST(UploadCli, JsonLinesLikeInvoke) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "clip.bin", 1000);
  const CliRun run = run_piped(dir, {"upload", "--json", device.address(), file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(
      lines_of(run.out),
      (std::vector<std::string>{
          R"({"event":"upload-progress","payload":{"current":1000,"message":"正在发送 clip.bin...","total":1000}})",
          R"({"event":"upload-progress","payload":{"current":1000,"message":"数据已发完，等待板子硬盘落盘确认...","total":1000}})",
          R"({"ok":"文件发送成功并已安全存入板子！"})"}));
}

TEST(UploadCli, ExitOneWithTheMessageWhenTheDeviceDidNotConfirm) {
  DevsimProcess device({"--final-reply", "ERROR: disk full\\n"});
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "clip.bin", 1000);
  // Every failure line names the subcommand, the file and the device, then the backend's text.
  const std::string target = "velmoractl upload: " + file.string() + " to " + device.address();
  const CliRun plain = run_piped(dir, {"upload", device.address(), file.string()});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(lines_of(plain.err).back(), target + ": 板子最终保存失败：ERROR: disk full");
  EXPECT_EQ(plain.out, "");

  const CliRun json_run = run_piped(dir, {"upload", "--json", device.address(), file.string()});
  EXPECT_EQ(json_run.exit_code, 1);
  const auto lines = lines_of(json_run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"error":"板子最终保存失败：ERROR: disk full"})");
  EXPECT_EQ(json_run.err, target + ": 板子最终保存失败：ERROR: disk full\n");

  const std::string missing_file = (dir / "missing.bin").string();
  const CliRun missing = run_piped(dir, {"upload", device.address(), missing_file});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "velmoractl upload: " + missing_file + " to " + device.address() +
                             ": 无法打开文件：No such file or directory (os error 2)\n");

  const std::string dotdot_path = dir.path().string() + "/..";
  const CliRun dotdot = run_piped(dir, {"upload", device.address(), dotdot_path});
  EXPECT_EQ(dotdot.exit_code, 2);  // the request itself is wrong
  EXPECT_EQ(dotdot.err,
            "velmoractl upload: " + dotdot_path + " to " + device.address() + ": 无效的文件路径\n");

  // The command's fixed upload port on an address where nothing listens: named by velmoractl.
  const CliRun refused = run_piped(dir, {"upload", "127.253.0.9", file.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "velmoractl upload: " + file.string() +
                " to 127.253.0.9: 无法连接目标设备：Connection refused (os error 111)\n");

  const CliRun usage = run_piped(dir, {"upload", device.address()});
  EXPECT_EQ(usage.exit_code, 2);
}

TEST(UploadCli, ABarRedrawnInPlaceOnATerminal) {
  DevsimProcess device;
  ASSERT_TRUE(device.started()) << device.error();
  ScratchDir dir;
  const auto file = make_file(dir / "clip.bin", 3ULL << 20);
  const CliRun run = run_on_terminal({"upload", device.address(), file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // Each redraw starts at the line's beginning and clears what the previous one left.
  EXPECT_NE(run.out.find("\r[#"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("#] 100.0%  3.0 MiB / 3.0 MiB  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/s  0:00 left\x1b[K"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("正在发送 clip.bin..."), std::string::npos);
  EXPECT_NE(run.out.find("数据已发完，等待板子硬盘落盘确认..."), std::string::npos);
  EXPECT_NE(run.out.find("文件发送成功并已安全存入板子！"), std::string::npos);
  // Nothing of the plain line format leaks onto the terminal.
  EXPECT_EQ(run.out.find(" bytes ("), std::string::npos);
}

}  // namespace
}  // namespace velmora::transfer
