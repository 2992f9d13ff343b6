#include "link/broadcast.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/json.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace velmora::link {

std::string global_command_datagram(std::string_view cmd, std::string_view prefix) {
  return json::write_compact(json::Object{{"cmd", cmd}, {"prefix", prefix}});
}

Status broadcast_datagram(std::string_view payload, const BroadcastOptions& options) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(options.port);
  if (inet_pton(AF_INET, options.address.c_str(), &destination.sin_addr) != 1)
    return fail("广播发送失败：invalid broadcast address " + options.address);

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("绑定 UDP 失败：" + last_system_error_text());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail("绑定 UDP 失败：" + last_system_error_text());
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return fail(last_system_error_text());
  if (::sendto(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0)
    return fail("广播发送失败：" + last_system_error_text());
  return ok_status();
}

}  // namespace velmora::link
