// SPDX-License-Identifier: MIT
// velmora-command-bench: round trips of send_tcp_command (connect, write the line, close) to
// velmora-devsim on a loopback address, against a plain C loop doing the same socket calls.
// Prints the medians and their ratio.
//
//   velmora-command-bench [--iterations N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/tcp_link.hpp"
#include "support/devsim_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view command = R"({"cmd":"SET_GAMMA","gamma":2.4})";

// The baseline: what any client must do for one command on a fresh connection.
bool plain_round_trip(const sockaddr_in& device) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&device), sizeof device) == 0;
  if (ok) {
    std::string line(command);
    line.push_back('\n');
    ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  ::close(fd);
  return ok;
}

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 2000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string_view(argv[i]) == "--iterations") iterations = std::atoi(argv[i + 1]);

  velmora::test_support::DevsimProcess device;
  if (!device.started()) {
    std::fprintf(stderr, "%s\n", device.error().c_str());
    return 1;
  }
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(device.tcp_port());
  ::inet_pton(AF_INET, device.address().c_str(), &endpoint.sin_addr);

  std::vector<double> link_us, plain_us;
  link_us.reserve(static_cast<std::size_t>(iterations));
  plain_us.reserve(static_cast<std::size_t>(iterations));
  // Interleaved, so both see the same machine load and the same simulator state.
  for (int i = 0; i < iterations; ++i) {
    // The simulator serves each connection on a thread of its own; on a busy machine it falls
    // behind a tight loop, its accept queue fills and a connect then waits for a SYN
    // retransmission (1 s, the command's whole limit). A short pause now and then lets it
    // catch up; the pauses are outside the timed calls.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    auto sent = velmora::link::send_command(device.address(), command);
    link_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!sent) {
      std::fprintf(stderr, "send_command failed at round trip %d: %s\n", i, sent.error().c_str());
      return 1;
    }
    start = Clock::now();
    if (!plain_round_trip(endpoint)) {
      std::fprintf(stderr, "plain round trip failed\n");
      return 1;
    }
    plain_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double link = median_us(link_us), plain = median_us(plain_us);
  std::printf("device %s, %d round trips each\n", device.address().c_str(), iterations);
  std::printf("send_command median %.1f us, plain C median %.1f us, ratio %.2f\n", link, plain,
              link / plain);
  return 0;
}
