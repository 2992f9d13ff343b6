// SPDX-License-Identifier: MIT
// velmora-devsim: a simulated playback device. See --help.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "interface_setup.hpp"
#include "options.hpp"
#include "server.hpp"
#include "storage.hpp"

namespace {

using namespace velmora;
using namespace velmora::devsim;

// A storage folder made for this run only; removed with its files when the run ends.
class TemporaryFolder {
 public:
  TemporaryFolder() = default;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Outcome<std::string> create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-devsim-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp: " + last_system_error_text());
    path_ = pattern;
    return pattern;
  }

 private:
  std::string path_;
};

// One simulated device, ready to run: its server and, when it has no --storage, the temporary
// folder that stands in for it.
struct Device {
  std::unique_ptr<TemporaryFolder> folder = std::make_unique<TemporaryFolder>();
  std::unique_ptr<Server> server;
};

// Enters the device's namespace (sockets stay in the namespace they were made in), then opens
// its storage and log and binds its sockets. Returns the exit status on failure.
std::variant<Device, int> start_device(Options options) {
  const auto complain = [](const std::string& text) {
    std::fprintf(stderr, "velmora-devsim: %s\n", text.c_str());
    return 1;
  };
  if (!options.netns.empty()) {
    const std::string path = "/run/netns/" + options.netns;
    UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      return complain("cannot enter " + path + ": " + last_system_error_text());
    }
  }
  if (!options.configure_interface.empty()) {
    if (Status configured = configure_interface(options.configure_interface); !configured) {
      return complain(configured.error());
    }
  }
  Device device;
  if (options.storage.empty()) {
    auto created = device.folder->create();
    if (!created) return complain(created.error());
    options.storage = *created;
  }
  auto storage = Storage::open(options.storage);
  if (!storage) return complain(storage.error());
  auto log = EventLog::open(options.log);
  if (!log) return complain(log.error());
  auto started = Server::start(std::move(options), std::move(*storage), std::move(*log));
  if (!started) {
    complain(started.error());
    return started.failure().system_error == EADDRINUSE ? 3 : 1;
  }
  device.server = *std::move(started);
  return device;
}

// --instances FILE: one device per line, each line holding that device's options (split on
// white space; empty lines and lines starting with # are skipped).
std::variant<std::vector<Options>, int> read_instances(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "velmora-devsim: cannot read %s\n", path.c_str());
    return 2;
  }
  std::vector<Options> all;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    std::vector<std::string> args{std::istream_iterator<std::string>(words),
                                  std::istream_iterator<std::string>()};
    if (args.empty() || args.front().starts_with("#")) continue;
    CommandLine parsed = parse_command_line(args);
    if (!parsed.options || !parsed.options->instances.empty()) {
      std::fprintf(stderr, "velmora-devsim: %s line %d: %s", path.c_str(), number,
                   parsed.options ? "--instances cannot nest\n" : parsed.output.c_str());
      return 2;
    }
    all.push_back(std::move(*parsed.options));
  }
  if (all.empty()) {
    std::fprintf(stderr, "velmora-devsim: %s names no device\n", path.c_str());
    return 2;
  }
  return all;
}

int run(int argc, char** argv) {
  CommandLine command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!command_line.options) {
    std::fputs(command_line.output.c_str(), command_line.exit_code == 0 ? stdout : stderr);
    return command_line.exit_code;
  }
  Options options = std::move(*command_line.options);
  const bool exit_with_parent = options.exit_with_parent;

  std::vector<Options> wanted;
  if (options.instances.empty()) {
    wanted.push_back(std::move(options));
  } else {
    auto read = read_instances(options.instances);
    if (auto* status = std::get_if<int>(&read)) return *status;
    wanted = std::move(std::get<std::vector<Options>>(read));
  }

  // Termination signals are taken through a descriptor polled by the main thread, so no thread
  // is interrupted in the middle of a reply; the mask is set before any thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // stdout may be a pipe whose reader went away
  // A test that crashes cannot run its clean-up; the kernel then sends the SIGTERM instead.
  if (exit_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd.valid()) {
    std::fprintf(stderr, "velmora-devsim: signalfd: %s\n", last_system_error_text().c_str());
    return 1;
  }

  std::vector<Device> devices;
  for (Options& one : wanted) {
    auto started = start_device(std::move(one));
    if (auto* status = std::get_if<int>(&started)) return *status;
    devices.push_back(std::move(std::get<Device>(started)));
  }
  for (const Device& device : devices) std::printf("%s\n", device.server->ready_line().c_str());
  std::fflush(stdout);

  if (devices.size() == 1) {
    devices.front().server->run(signal_fd.get());
    return 0;
  }
  // Several devices: each serves from its own thread until the main thread, woken by a
  // signal, makes the shared stop pipe readable.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "velmora-devsim: pipe: %s\n", last_system_error_text().c_str());
    return 1;
  }
  UniqueFd stop_read(pipe_fds[0]);
  UniqueFd stop_write(pipe_fds[1]);
  std::vector<std::thread> threads;
  for (Device& device : devices) {
    threads.emplace_back([&device, fd = stop_read.get()] { device.server->run(fd); });
  }
  pollfd watched{signal_fd.get(), POLLIN, 0};
  while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
  }
  const char stop = 's';
  [[maybe_unused]] const ssize_t written = ::write(stop_write.get(), &stop, 1);
  for (std::thread& thread : threads) thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
