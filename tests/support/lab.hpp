// SPDX-License-Identifier: MIT
#pragma once
// A namespace lab of simulated devices for one test, entered by the calling thread.
//
//   Lab lab({"--devices", "3", "--device-args", "2", "--master"});
//   ENTER_LAB(lab);      // skips without root, fails when the thread is not inside the lab
//   ... broadcasts from this thread now stay inside the lab ...
//   lab.device_exec(2, "ip link set eth0 down");    // take device 2 off the network
//
// The lab is tests/support/netns_lab.sh `up`; the destructor returns the thread to its own
// namespace and runs `down`. `in_lab()` is checked before anything broadcasts: a thread still
// in the namespace the test started in must never send one.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

extern char** environ;

// For a gtest body: skips the test when no lab can be built here, and refuses to go on unless
// the calling thread is inside the lab.
#define ENTER_LAB(lab)                                                   \
  if (!(lab).skip_reason().empty()) GTEST_SKIP() << (lab).skip_reason(); \
  ASSERT_TRUE((lab).entered()) << (lab).error();                         \
  ASSERT_TRUE((lab).in_lab()) << "refusing to broadcast from the machine's own namespace"

namespace velmora::test_support {

class Lab {
 public:
  explicit Lab(std::vector<std::string> up_options) {
    if (::geteuid() != 0) {
      skip_reason_ = "needs root to create network namespaces";
      return;
    }
    std::vector<std::string> argv{"bash", script(), "up", "--devsim",
                                  std::string(VELMORA_BUILD_DIR) + "/bin/velmora-devsim"};
    argv.insert(argv.end(), up_options.begin(), up_options.end());
    std::string output;
    int status = run(argv, output);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      skip_reason_ = "the lab cannot be built here: " + output;
      return;
    }
    // `up` prints the lab's folder as its last line.
    std::string last;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) last = line;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || last.empty()) {
      error_ = "netns_lab.sh up failed: " + output;
      return;
    }
    dir_ = last;
    read_env();
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    home_known_ = original_ >= 0 && ::fstat(original_, &home_) == 0;
    int target = ::open(("/run/netns/" + console_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      error_ = "cannot enter " + console_ns_ + ": " + std::strerror(errno);
      if (target >= 0) ::close(target);
      return;
    }
    ::close(target);
    entered_ = in_lab();
    if (!entered_) error_ = "still in the machine's own namespace after setns";
  }

  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  ~Lab() {
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    if (!dir_.empty()) {
      std::string ignored;
      run({"bash", script(), "down", "--dir", dir_}, ignored);
    }
  }

  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& error() const { return error_; }
  bool entered() const { return entered_; }
  // Device K (1-based) address and event log.
  const std::string& address(int k) const { return addresses_.at(static_cast<std::size_t>(k - 1)); }
  std::filesystem::path events(int k) const {
    return std::filesystem::path(dir_) / ("dev" + std::to_string(k)) / "events.jsonl";
  }
  // The datagrams device K logged, payloads in arrival order.
  std::vector<std::string> datagrams(int k) const {
    std::vector<std::string> lines;
    std::ifstream in(events(k));
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      const auto* kind = parsed->find("event");
      const auto* payload = parsed->find("line");
      if (kind != nullptr && kind->string == "datagram" && payload != nullptr)
        lines.push_back(payload->string);
    }
    return lines;
  }
  // Device K's datagrams once it has logged `count` of them, or what it has after 5 s.
  std::vector<std::string> wait_for_datagrams(int k, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto lines = datagrams(k);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lines = datagrams(k);
    }
    return lines;
  }
  static constexpr const char* black_hole = "10.77.0.99";

  // Runs COMMAND in device K's namespace (netns_lab.sh device-exec); its exit status.
  int device_exec(int k, const std::string& command) const {
    const std::string line = "bash '" + script() + "' device-exec --dir '" + dir_ + "' " +
                             std::to_string(k) + " -- " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }

  // Makes sure the black hole's permanent neighbour entry is there. Attaching the device links
  // to the bridge after the lab script added it flushes it on this kernel, and without it a
  // connect fails with EHOSTUNREACH once address resolution gives up (about 3 s) instead of
  // hanging. Runs `ip` from this thread, so in the lab.
  bool pin_black_hole() const {
    std::string output;
    int status = run({"ip", "neigh", "replace", black_hole, "lladdr", "02:00:00:00:00:99", "dev",
                      "br0", "nud", "permanent"},
                     output);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // True when the calling thread's network namespace is no longer the one the test started
  // in. (Process 1's namespace is no reference: it may be unreadable, or not the namespace
  // this machine's processes actually use.)
  bool in_lab() const {
    struct stat now {};
    return home_known_ && ::stat("/proc/thread-self/ns/net", &now) == 0 &&
           (now.st_ino != home_.st_ino || now.st_dev != home_.st_dev);
  }

  // Runs argv with stdout and stderr captured together; the wait status.
  static int run(const std::vector<std::string>& args, std::string& output) {
    char path[] = "/tmp/velmora-lab-out-XXXXXX";
    int out = ::mkstemp(path);
    if (out < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int status = -1;
    if (::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    std::ifstream in(path);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ::unlink(path);
    return status;
  }

 private:
  static std::string script() {
    return std::string(VELMORA_SOURCE_DIR) + "/tests/support/netns_lab.sh";
  }

  void read_env() {
    std::ifstream in(std::filesystem::path(dir_) / "lab.env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
      if (key == "LAB_CONSOLE_NS") console_ns_ = value;
      if (key == "LAB_ADDRESSES") {
        std::istringstream words(value);
        for (std::string a; words >> a;) addresses_.push_back(a);
      }
    }
  }

  std::string skip_reason_;
  std::string error_;
  std::string dir_;
  std::string console_ns_;
  std::vector<std::string> addresses_;
  int original_ = -1;
  struct stat home_ {};
  bool home_known_ = false;
  bool entered_ = false;
};

}  // namespace velmora::test_support
