// velmora-lab-probe: sends one datagram (by default the discovery probe) to the limited
// broadcast address and prints every reply as "SOURCE<TAB>PAYLOAD" on its own line. It refuses
// to run in the machine's own network namespace, so its broadcast can only reach a test lab.
//
//   velmora-lab-probe [--payload TEXT] [--port 8888] [--window-ms 1500]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool in_own_namespace_of_init() {
  struct stat self {};
  struct stat init {};
  if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return true;
  return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

int run(int argc, char** argv) {
  std::string payload = "WHO_IS_VELMORA";
  int port = 8888;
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
  if (in_own_namespace_of_init()) {
    std::fprintf(stderr,
                 "velmora-lab-probe: refusing to broadcast outside a test network namespace\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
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
