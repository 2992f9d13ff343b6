#include "slicing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/sys_error.hpp"

namespace velmora::slicing {

namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

pid_t wait_retrying(pid_t pid, int* status) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Runs in the forked child, where only async-signal-safe calls are allowed. Reports the errno of
// a failed exec through `report_fd` (close-on-exec, so a successful exec closes it silently).
[[noreturn]] void become_program(const char* program, char* const* argv, bool search_path,
                                 pid_t console, int report_fd, int null_fd, int stdout_fd,
                                 int stderr_fd) {
  // A fresh program starts with no blocked signals and a default SIGTERM, whatever the worker
  // thread that forked had set; otherwise the death signal below could be blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &default_action, nullptr);

  // End with the console. If the console ended before this line, the signal will never come.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != console) _exit(127);
  if (dup2(null_fd, STDIN_FILENO) < 0) _exit(127);
  if (stdout_fd >= 0 && dup2(stdout_fd, STDOUT_FILENO) < 0) _exit(127);
  if (stderr_fd >= 0 && dup2(stderr_fd, STDERR_FILENO) < 0) _exit(127);

  // Only the standard streams are meant for the child; descriptors that other commands opened
  // without close-on-exec (device sockets, files being uploaded) must not stay open in it.
  if (report_fd > 3) close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  close_range(static_cast<unsigned>(report_fd) + 1, UINT_MAX, 0);

  if (search_path)
    execvp(program, argv);
  else
    execv(program, argv);

  int error = errno;
  ssize_t ignored = write(report_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  wait_retrying(pid_, &status);
}

Outcome<ChildProcess> ChildProcess::start(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          bool search_path, int stdout_fd, int stderr_fd) {
  // Everything the child needs is prepared here: it may not allocate after fork.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_input.get() < 0) return fail(last_system_error_text(), FailureKind::io);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_system_error_text(), FailureKind::io);
  UniqueFd report_read(ends[0]);
  UniqueFd report_write(ends[1]);

  const pid_t console = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(last_system_error_text());
  if (pid == 0)
    become_program(program.c_str(), argv.data(), search_path, console, report_write.get(),
                   null_input.get(), stdout_fd, stderr_fd);

  ChildProcess child(pid);
  report_write.reset();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    wait_retrying(child.pid_, &status);
    child.pid_ = -1;
    return fail(system_error_text(exec_error));
  }
  return child;
}

Outcome<ExitStatus> ChildProcess::wait() {
  int status = 0;
  const pid_t result = wait_retrying(pid_, &status);
  if (result < 0) {
    const int error = errno;
    // The child is not ours to wait for (or kill) any more.
    pid_ = -1;
    return fail(system_error_text(error));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
  return ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

Outcome<ExitStatus> ChildProcess::wait(std::stop_token stop) {
  if (!stop.stop_possible()) return wait();
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(20);
  constexpr auto kGrace = std::chrono::seconds(2);
  std::optional<Clock::time_point> terminated;
  // Polled on this thread, which alone signals and reaps the child: until waitpid() below the
  // ended child stays a zombie, so its id cannot belong to anyone else when it is signalled.
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // wait() reports why
    }
    if (info.si_pid != 0) break;
    if (stop.stop_requested()) {
      if (!terminated) {
        ::kill(pid_, SIGTERM);
        terminated = Clock::now();
      } else if (Clock::now() - *terminated > kGrace) {
        ::kill(pid_, SIGKILL);
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  return wait();
}

Outcome<ExitStatus> run_to_completion(const std::string& program,
                                      const std::vector<std::string>& arguments, bool search_path,
                                      std::stop_token stop, int output_fd) {
  VELMORA_ASSIGN_OR_RETURN(
      auto child, ChildProcess::start(program, arguments, search_path, output_fd, output_fd));
  return child.wait(std::move(stop));
}

namespace {

using Clock = std::chrono::steady_clock;

std::string timed_out_text(std::chrono::milliseconds limit) {
  return "timed out after " + std::to_string(limit.count() / 1000) + " s";
}

// Waits for the child to end until `deadline`; nothing is reaped here, so the id stays the
// child's until wait() below (or the destructor's kill) takes it.
bool ended_before(pid_t pid, Clock::time_point deadline) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // wait() reports why
    }
    if (info.si_pid != 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Outcome<CapturedRun> run_capturing_output(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          bool search_path, std::size_t limit,
                                          std::chrono::milliseconds time_limit, int stderr_fd,
                                          std::stop_token stop) {
  const auto deadline = Clock::now() + time_limit;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_system_error_text(), FailureKind::io);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  VELMORA_ASSIGN_OR_RETURN(
      auto child, ChildProcess::start(program, arguments, search_path, write_end.get(), stderr_fd));
  write_end.reset();  // the child holds the only writer now, so its exit ends the reads
  // A stop ends the child, and with it the reads; it is reaped (unwaited) on the way out.
  const pid_t pid = child.pid();
  auto kill_child = [pid] { ::kill(pid, SIGKILL); };
  std::optional<std::stop_callback<decltype(kill_child)>> on_stop;
  on_stop.emplace(stop, kill_child);

  // Every early return below drops `child`, whose destructor kills and reaps it.
  CapturedRun run;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(timed_out_text(time_limit), FailureKind::io);
    pollfd readable{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(last_system_error_text(), FailureKind::io);
    if (ready == 0) continue;  // the deadline check above ends it
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_system_error_text(), FailureKind::io);
    if (got == 0) break;
    if (stop.stop_requested()) return fail("stopped", FailureKind::cancelled);
    if (run.output.size() + static_cast<std::size_t>(got) > limit)
      return fail("output larger than " + std::to_string(limit) + " bytes", FailureKind::io);
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  // No signal may reach the child's id once it is reaped.
  on_stop.reset();
  if (stop.stop_requested()) return fail("stopped", FailureKind::cancelled);
  // A child that closed its output may still linger; it gets what is left of the limit.
  if (!ended_before(child.pid(), deadline))
    return fail(timed_out_text(time_limit), FailureKind::io);
  VELMORA_ASSIGN_OR_RETURN(run.status, child.wait());
  return run;
}

FailureKind input_failure_kind(const std::string& input) {
  std::error_code ec;
  return std::filesystem::exists(input, ec) || ec ? FailureKind::io : FailureKind::not_found;
}

}  // namespace velmora::slicing
