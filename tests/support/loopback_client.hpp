// SPDX-License-Identifier: MIT
#pragma once
// Plain client sockets for tests that talk to a device (velmora-devsim) directly: one TCP
// exchange, one datagram out and the replies back. Blocking calls with time-outs, every
// descriptor closed on return. Loopback addresses only: nothing here may reach the network.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test_support {

class ClientFd {
 public:
  explicit ClientFd(int fd = -1) : fd_(fd) {}
  ClientFd(ClientFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ClientFd& operator=(ClientFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ClientFd(const ClientFd&) = delete;
  ClientFd& operator=(const ClientFd&) = delete;
  ~ClientFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

inline sockaddr_in loopback_endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr);
  return endpoint;
}

// A connected TCP client, or an invalid descriptor.
inline ClientFd tcp_connect(const std::string& address, std::uint16_t port) {
  ClientFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in endpoint = loopback_endpoint(address, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
    return ClientFd();
  return fd;
}

inline bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// What one read phase saw: the bytes, whether the peer closed, whether the time ran out.
struct Received {
  std::string bytes;
  bool closed = false;
  bool timed_out = false;
};

// Reads until the peer closes, `stop_at` bytes have come, `until` appears, or `timeout` passes
// without the condition being met.
inline Received receive(int fd, std::chrono::milliseconds timeout, std::size_t stop_at = SIZE_MAX,
                        std::string_view until = {}) {
  Received result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (result.bytes.size() >= stop_at) return result;
    if (!until.empty() && result.bytes.find(until) != std::string::npos) return result;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      return result;
    }
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const std::size_t want = std::min<std::size_t>(sizeof chunk, stop_at - result.bytes.size());
    const ssize_t got = ::recv(fd, chunk, want, 0);
    if (got <= 0) {
      result.closed = true;
      return result;
    }
    result.bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

// One command connection as the console makes it: write `line` and a line feed; with
// `expect_reply`, read the reply up to its first line feed (or the close / time-out).
inline Received tcp_line(const std::string& address, std::uint16_t port, std::string_view line,
                         bool expect_reply,
                         std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  ClientFd fd = tcp_connect(address, port);
  Received result;
  if (!fd.valid() || !send_bytes(fd.get(), std::string(line) + "\n")) {
    result.closed = true;
    return result;
  }
  if (!expect_reply) return result;
  return receive(fd.get(), timeout, SIZE_MAX, "\n");
}

struct Datagram {
  std::string source;  // dotted address, no port
  std::string payload;
};

// Sends one datagram from a socket bound to 127.0.0.1:0 and collects every reply for `window`.
inline std::vector<Datagram> udp_exchange(const std::string& address, std::uint16_t port,
                                          std::string_view payload,
                                          std::chrono::milliseconds window) {
  std::vector<Datagram> replies;
  ClientFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in local = loopback_endpoint("127.0.0.1", 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return replies;
  const sockaddr_in endpoint = loopback_endpoint(address, port);
  ::sendto(fd.get(), payload.data(), payload.size(), 0,
           reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return replies;
    pollfd watched{fd.get(), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t got = ::recvfrom(fd.get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&source), &length);
    if (got < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    replies.push_back({text, std::string(buffer, static_cast<std::size_t>(got))});
  }
}

}  // namespace velmora::test_support
