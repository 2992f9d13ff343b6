// SPDX-License-Identifier: MIT
#pragma once
// Runs velmora-devsim as a child process for a test and cleans up after it (RAII).
//
//   velmora::test_support::DevsimProcess device({"--group", "2", "--master"});  // any 127.x.y.z
//   ASSERT_TRUE(device.started()) << device.error();
//   connect to device.address() : device.tcp_port() / upload_port() / udp_port() ...
//   auto event = device.wait_for_event([](const velmora::json::Node& e) {
//     return velmora::test_support::DevsimProcess::member(e, "cmd") == "SET_GAMMA"; });
//
// Without an address the helper picks a random loopback address 127.A.B.C (A in 100..199) and
// retries when it is taken, so tests running at the same time never share a device, while the
// ports stay 8888/8889 as the console uses them. Pass DevsimProcess::Address{"127.0.0.12"} to
// choose it. Each device gets its own temporary folder holding storage/ and events.jsonl,
// removed by the destructor (set VELMORA_KEEP_DEVSIM=1 to keep it). The destructor stops the
// process with SIGTERM (SIGKILL after 5 s) and reaps it; if the test process dies first, the
// simulator ends too (--exit-with-parent: it follows the THREAD that created the helper, so
// create it on the test's own thread, not on a short-lived worker).
//
// The binary is VELMORA_BUILD_DIR/bin/velmora-devsim (VELMORA_BUILD_DIR comes with
// velmora_test_support) unless the environment variable VELMORA_DEVSIM names another.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"

extern char** environ;

namespace velmora::test_support {

class DevsimProcess {
 public:
  struct Address {
    std::string text;
  };

  explicit DevsimProcess(std::vector<std::string> args = {})
      : DevsimProcess(Address{}, std::move(args)) {}

  DevsimProcess(Address address, std::vector<std::string> args) {
    const bool automatic = address.text.empty();
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 20; ++attempt) {
      address_ = automatic
                     ? "127." + std::to_string(100 + random() % 100) + "." +
                           std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254)
                     : address.text;
      if (launch(args)) return;
      if (!automatic || last_exit_code_ != 3) return;  // 3: the address was in use
      cleanup_folder();
    }
  }

  DevsimProcess(const DevsimProcess&) = delete;
  DevsimProcess& operator=(const DevsimProcess&) = delete;
  ~DevsimProcess() {
    stop();
    cleanup_folder();
  }

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t upload_port() const { return upload_port_; }
  std::filesystem::path storage() const { return folder_ / "storage"; }
  std::filesystem::path log_path() const { return folder_ / "events.jsonl"; }
  pid_t pid() const { return pid_; }

  // The path of the simulator binary this helper runs.
  static std::string binary() {
    if (const char* override_path = std::getenv("VELMORA_DEVSIM");
        override_path != nullptr && *override_path) {
      return override_path;
    }
#ifdef VELMORA_BUILD_DIR
    return std::string(VELMORA_BUILD_DIR) + "/bin/velmora-devsim";
#else
    return "velmora-devsim";
#endif
  }

  // Every complete line of the event log so far.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(content.substr(start, end - start));
    }
    return lines;
  }

  // The log lines parsed; a line that is not JSON (which would be a simulator bug) is skipped.
  std::vector<json::Node> log_events() const {
    std::vector<json::Node> events;
    for (const std::string& line : log_lines()) {
      auto parsed = json::parse(line);
      if (parsed) events.push_back(*std::move(parsed));
    }
    return events;
  }

  // Waits until an event satisfies `match`; the first such event, or nothing after `timeout`.
  std::optional<json::Node> wait_for_event(
      const std::function<bool(const json::Node&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (json::Node& event : log_events()) {
        if (match(event)) return std::move(event);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A text member of an event ("" when absent or not text).
  static std::string member(const json::Node& event, std::string_view name) {
    const json::Node* node = event.find(name);
    return node != nullptr && node->kind == json::Node::Kind::string ? node->string : std::string();
  }

  // An integer member of an event (-1 when absent or not an integer).
  static std::int64_t integer(const json::Node& event, std::string_view name) {
    const json::Node* node = event.find(name);
    return node != nullptr && node->kind == json::Node::Kind::integer ? node->integer : -1;
  }

  // Stops the simulator (SIGTERM, then SIGKILL after 5 s) and returns its wait status.
  int stop() {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    exit_status_ = status;
    return status;
  }

 private:
  bool launch(const std::vector<std::string>& extra) {
    const std::string base = std::filesystem::temp_directory_path() / "velmora-devsim-test-XXXXXX";
    std::string pattern = base;
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return false;
    }
    folder_ = pattern;
    std::vector<std::string> args{binary(),
                                  "--address",
                                  address_,
                                  "--storage",
                                  storage().string(),
                                  "--log",
                                  log_path().string(),
                                  "--exit-with-parent"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return false;
    }
    const std::string stderr_path = (folder_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      error_ = "cannot start " + args[0] + ": " + std::strerror(spawned);
      return false;
    }
    pid_ = child;

    // Wait for the "ready ..." line (or the child's end) for at most 20 s; sanitizer builds
    // start slowly on a busy machine.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd watched{out[0], POLLIN, 0};
      if (::poll(&watched, 1, 100) <= 0) continue;
      char chunk[512];
      const ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got <= 0) break;
      output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    const std::string line = output.substr(0, output.find('\n'));
    if (!line.starts_with("ready ")) {
      const int status = stop();
      last_exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::ifstream err(stderr_path);
      std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
      error_ = "velmora-devsim did not become ready (exit " + std::to_string(last_exit_code_) +
               "): " + text;
      return false;
    }
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto equals = word.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = word.substr(0, equals);
      const std::string value = word.substr(equals + 1);
      if (key == "udp") udp_port_ = static_cast<std::uint16_t>(std::stoi(value));
      if (key == "tcp") tcp_port_ = static_cast<std::uint16_t>(std::stoi(value));
      if (key == "upload") upload_port_ = static_cast<std::uint16_t>(std::stoi(value));
    }
    error_.clear();
    return true;
  }

  void cleanup_folder() {
    if (folder_.empty()) return;
    if (const char* keep = std::getenv("VELMORA_KEEP_DEVSIM"); keep == nullptr || *keep == '\0') {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
    folder_.clear();
  }

  std::string address_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
  int last_exit_code_ = 0;
  std::string error_ = "not started";
  std::uint16_t udp_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t upload_port_ = 0;
};

}  // namespace velmora::test_support
