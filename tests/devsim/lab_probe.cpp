// SPDX-License-Identifier: MIT
// velmora-lab-probe: sends one datagram (by default the discovery probe) to the limited
// broadcast address and prints every reply as "SOURCE<TAB>PAYLOAD" on its own line. It refuses
// to run where an interface holds an address outside 127.0.0.0/8 and the lab's 10.77.0.0/16,
// so its broadcast can only reach a test lab or a fresh loopback-only namespace.
//
//   velmora-lab-probe [--payload TEXT] [--port 8888] [--window-ms 1500]

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/ports.hpp"

namespace {

// A test lab holds only loopback and lab addresses (10.77.0.0/16). Any other IPv4 address means
// a real network is attached, and a broadcast here could leave the machine.
bool attached_to_a_real_network() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool real = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t address =
        ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    const bool loopback = (address >> 24) == 127;
    const bool lab = (address >> 16) == ((10u << 8) | 77u);
    if (!loopback && !lab) real = true;
  }
  ::freeifaddrs(list);
  return real;
}

int run(int argc, char** argv) {
  std::string payload(velmora::protocol::probe_text);
  int port = velmora::protocol::discovery_port;
  int window_ms = 1500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--payload") {
      payload = argv[i + 1];
    } else if (option == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (option == "--window-ms") {
      window_ms = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "velmora-lab-probe: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (attached_to_a_real_network()) {
    std::fprintf(stderr,
                 "velmora-lab-probe: refusing to broadcast outside a test network namespace\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // Hundreds of devices answer at once; the default buffer holds about 256 short replies.
  const int wanted = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t granted_length = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &granted_length);
  std::fprintf(stderr, "velmora-lab-probe: receive buffer %d bytes\n", granted);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) < 0) {
    std::perror("velmora-lab-probe: sendto");
    ::close(fd);
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(window_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[2048];
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t got =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (got < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    std::printf("%s\t%.*s\n", text, static_cast<int>(got), buffer);
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
