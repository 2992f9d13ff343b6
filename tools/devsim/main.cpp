// velmora-devsim: a simulated playback device. See --help.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/sys_error.hpp"
#include "options.hpp"
#include "server.hpp"
#include "storage.hpp"
#include "unique_fd.hpp"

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

int run(int argc, char** argv) {
  CommandLine command_line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!command_line.options) {
    std::fputs(command_line.output.c_str(), command_line.exit_code == 0 ? stdout : stderr);
    return command_line.exit_code;
  }
  Options options = std::move(*command_line.options);

  // Termination signals are taken through a descriptor polled by the main loop, so no thread
  // is interrupted in the middle of a reply; the mask is set before any thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // stdout may be a pipe whose reader went away
  // A test that crashes cannot run its clean-up; the kernel then sends the SIGTERM instead.
  if (options.exit_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd.valid()) {
    std::fprintf(stderr, "velmora-devsim: signalfd: %s\n", last_system_error_text().c_str());
    return 1;
  }

  if (!options.netns.empty()) {
    const std::string path = "/run/netns/" + options.netns;
    UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "velmora-devsim: cannot enter %s: %s\n", path.c_str(),
                   last_system_error_text().c_str());
      return 1;
    }
  }

  TemporaryFolder temporary;
  if (options.storage.empty()) {
    auto created = temporary.create();
    if (!created) {
      std::fprintf(stderr, "velmora-devsim: %s\n", created.error().c_str());
      return 1;
    }
    options.storage = *created;
  }
  auto storage = Storage::open(options.storage);
  if (!storage) {
    std::fprintf(stderr, "velmora-devsim: %s\n", storage.error().c_str());
    return 1;
  }
  auto log = EventLog::open(options.log);
  if (!log) {
    std::fprintf(stderr, "velmora-devsim: %s\n", log.error().c_str());
    return 1;
  }

  auto started = Server::start(std::move(options), std::move(*storage), std::move(*log));
  if (auto* error = std::get_if<StartError>(&started)) {
    std::fprintf(stderr, "velmora-devsim: %s\n", error->message.c_str());
    return error->address_in_use ? 3 : 1;
  }
  auto& server = std::get<std::unique_ptr<Server>>(started);
  std::printf("%s\n", server->ready_line().c_str());
  std::fflush(stdout);
  server->run(signal_fd.get());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
