#include "common/broadcast_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "common/sys_error.hpp"

namespace velmora::udp {

std::optional<sockaddr_in> ipv4_destination(const std::string& address, std::uint16_t port) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &destination.sin_addr) != 1) return std::nullopt;
  return destination;
}

Outcome<UniqueFd> open_broadcast_socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("绑定 UDP 失败：" + last_system_error_text(), FailureKind::io);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail("绑定 UDP 失败：" + last_system_error_text(), FailureKind::io);
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return fail(last_system_error_text(), FailureKind::io);
  return fd;
}

}  // namespace velmora::udp
