// SPDX-License-Identifier: MIT
#pragma once
// `velmoractl serve` as a child process for one test, and a small OSC client (liblo encodes and
// decodes; the socket is the test's own so it can choose its source address).
//
//   ServeProcess serve({"--http", "off", "--osc", "127.0.0.1:9871"});
//   ASSERT_TRUE(serve.started()) << serve.log();
//   OscClient client("127.0.0.1");
//   auto reply = client.ask("127.0.0.1", 9871, osc_message("/velmora/send", {"10.0.0.1", "{}"}));
//
// The child starts from the calling thread, so it serves inside a namespace lab that thread
// entered. The destructor sends SIGTERM and reaps it.
//
// The OSC client needs liblo: link PkgConfig::LIBLO (velmora_serve_api brings it).

#include <arpa/inet.h>
#include <fcntl.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::test_support {

class ServeProcess {
 public:
  explicit ServeProcess(std::vector<std::string> options, std::vector<std::string> env = {}) {
    std::vector<std::string> args{std::string(VELMORA_BUILD_DIR) + "/bin/velmoractl", "serve"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The given variables first: the first of two entries with one name is the one read.
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned != 0) {
      ::close(err[0]);
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this, fd = err[0]] {
      char chunk[4096];
      for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
        std::lock_guard lock(mutex_);
        log_.append(chunk, static_cast<std::size_t>(got));
      }
      ::close(fd);
    });
    // Ready when every side it was asked for says it listens (or it ended).
    const bool wants_http = !has(options, "--http", "off");
    const bool wants_osc = !has(options, "--osc", "off");
    started_ = wait_for_log([&](const std::string& log) {
      return (!wants_http || log.find("http listening on") != std::string::npos) &&
             (!wants_osc || log.find("osc listening on") != std::string::npos);
    });
  }

  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return started_; }
  std::string log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Waits (10 s at most) until the log satisfies `ready`; false when it never did.
  template <class Predicate>
  bool wait_for_log(Predicate ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready(log())) return true;
      if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return ready(log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool log_has(const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for_log([&](const std::string& log) { return log.find(text) != std::string::npos; },
                        limit);
  }

  // SIGTERM, then the wait status (SIGKILL after 20 s).
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 2000; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  static bool has(const std::vector<std::string>& options, const std::string& name,
                  const std::string& value) {
    for (std::size_t i = 0; i + 1 < options.size(); ++i)
      if (options[i] == name && options[i + 1] == value) return true;
    return false;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  bool started_ = false;
  mutable std::mutex mutex_;
  std::string log_;
  std::thread reader_;
};

using Datagram = std::vector<std::uint8_t>;

// An OSC message built by liblo; arguments are strings unless `types` says otherwise ('i' adds
// the integer 7).
inline Datagram osc_message(const std::string& address,
                            const std::vector<std::string>& strings = {},
                            const std::string& types = "") {
  lo_message message = lo_message_new();
  const std::string kinds = types.empty() ? std::string(strings.size(), 's') : types;
  std::size_t next = 0;
  for (char kind : kinds) {
    if (kind == 's') lo_message_add_string(message, strings.at(next++).c_str());
    if (kind == 'i') lo_message_add_int32(message, 7);
  }
  std::size_t size = lo_message_length(message, address.c_str());
  Datagram bytes(size);
  lo_message_serialise(message, address.c_str(), bytes.data(), &size);
  lo_message_free(message);
  return bytes;
}

struct OscReply {
  std::string path;
  std::string types;
  std::vector<std::string> strings;  // "" at the place of an argument that is no string
  std::vector<std::int32_t> ints;    // 0 at the place of an argument that is no 32-bit integer
};

class OscClient {
 public:
  explicit OscClient(const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  OscClient(const OscClient&) = delete;
  OscClient& operator=(const OscClient&) = delete;
  ~OscClient() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The port it was given (to name it as a feedback address).
  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  void send(const std::string& host, int port, const Datagram& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next datagram, decoded by liblo; nothing after `limit`.
  std::optional<OscReply> receive(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    OscReply reply;
    const char* path = lo_get_path(buffer.data(), got);
    if (path != nullptr) reply.path = path;
    int result = 0;
    lo_message message =
        lo_message_deserialise(buffer.data(), static_cast<std::size_t>(got), &result);
    if (message == nullptr) return reply;
    reply.types = lo_message_get_types(message);
    lo_arg** argv = lo_message_get_argv(message);
    for (std::size_t i = 0; i < reply.types.size(); ++i) {
      reply.strings.emplace_back(reply.types[i] == 's' ? reinterpret_cast<const char*>(argv[i])
                                                       : "");
      // liblo's argument pointers are only 4-byte aligned: the integer is copied out.
      std::int32_t number = 0;
      if (reply.types[i] == 'i') std::memcpy(&number, argv[i], sizeof number);
      reply.ints.push_back(number);
    }
    lo_message_free(message);
    return reply;
  }

  std::optional<OscReply> ask(const std::string& host, int port, const Datagram& bytes) const {
    send(host, port, bytes);
    return receive();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace velmora::test_support
