#pragma once
// Runs one program to completion: an argument vector (no shell), the console's environment,
// working directory and standard streams, and a wait that survives interrupted calls.
//
// The child is tied to the console: it receives SIGTERM when the thread that started it ends,
// which happens when the console process ends (the thread waits for the child until then), so
// closing the window does not leave an encoder running.

#include <sys/types.h>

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
  static Outcome<ChildProcess> start(const std::string& program,
                                     const std::vector<std::string>& arguments, bool search_path);

  pid_t pid() const { return pid_; }

  // Waits until the child has ended; an interrupted wait is resumed. Fails with the system error
  // text when waiting is impossible.
  Outcome<ExitStatus> wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// start() then wait().
Outcome<ExitStatus> run_to_completion(const std::string& program,
                                      const std::vector<std::string>& arguments, bool search_path);

}  // namespace velmora::slicing
