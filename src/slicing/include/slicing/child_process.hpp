// SPDX-License-Identifier: MIT
#pragma once
// Runs one program to completion: an argument vector (no shell), the console's environment,
// working directory and output streams, and a wait that survives interrupted calls. Standard
// input is always /dev/null: a child that read the terminal (FFmpeg asks it for keys) would be
// stopped by it whenever the console runs in the background of a shell.
//
// The child is tied to the console: it receives SIGTERM when the thread that started it ends,
// which happens when the console process ends (the thread waits for the child until then), so
// closing the window does not leave an encoder running.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/outcome.hpp"

namespace velmora::slicing {

struct ExitStatus {
  bool exited = false;  // ended by _exit/return (else by a signal)
  int code = 0;         // exit code when `exited`, else the signal number

  // Success is a normal exit with code 0, nothing else.
  bool success() const { return exited && code == 0; }
};

// Owns a started child until it has been waited for; a child that is dropped unwaited is killed
// and reaped, so no zombie or stray process is left on any path.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `program` with `arguments` (argv[0] is the program itself). With `search_path` a name
  // without "/" is looked up in PATH by execvp at this moment; otherwise it is started as given.
  // Fails with the system error text when the program cannot be started.
  // With `stdout_fd` (`stderr_fd`) >= 0 the child's standard output (error) goes there instead
  // of the console's.
  static Outcome<ChildProcess> start(const std::string& program,
                                     const std::vector<std::string>& arguments, bool search_path,
                                     int stdout_fd = -1, int stderr_fd = -1);

  pid_t pid() const { return pid_; }

  // Waits until the child has ended; an interrupted wait is resumed. Fails with the system error
  // text when waiting is impossible.
  Outcome<ExitStatus> wait();

  // The same, but a stop request sends the child SIGTERM (and SIGKILL two seconds later if it is
  // still there); the wait then returns the status it ended with. The child is reaped only after
  // the signal can no longer reach another process that got its id.
  Outcome<ExitStatus> wait(std::stop_token stop);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// start() then wait(stop); with `output_fd` >= 0 the child's standard output and error go there.
Outcome<ExitStatus> run_to_completion(const std::string& program,
                                      const std::vector<std::string>& arguments, bool search_path,
                                      std::stop_token stop = {}, int output_fd = -1);

// What a run with a captured standard output left behind.
struct CapturedRun {
  ExitStatus status;
  std::string output;
};

// The kind of a failed run that read `input`: the operator named a file that is not there
// (not_found), or the program itself failed (io). FFmpeg's exit status alone cannot tell.
FailureKind input_failure_kind(const std::string& input);

// Runs `program` with its standard output read into memory (at most `limit` bytes; more is a
// failure, and the child is stopped). A child still running after `time_limit` is killed and
// the run fails with "timed out after {} s". Standard error goes to `stderr_fd` when it is >= 0,
// else to the console's. A stop request kills the child and fails.
Outcome<CapturedRun> run_capturing_output(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          bool search_path, std::size_t limit,
                                          std::chrono::milliseconds time_limit, int stderr_fd = -1,
                                          std::stop_token stop = {});

}  // namespace velmora::slicing
