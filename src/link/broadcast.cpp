#include "link/broadcast.hpp"

#include <sys/socket.h>

#include "common/broadcast_socket.hpp"
#include "common/json.hpp"
#include "common/sys_error.hpp"

namespace velmora::link {

std::string global_command_datagram(std::string_view cmd, std::string_view prefix) {
  return json::write_compact(json::Object{{"cmd", cmd}, {"prefix", prefix}});
}

Status broadcast_datagram(std::string_view payload, const BroadcastOptions& options) {
  const auto destination = udp::ipv4_destination(options.address, options.port);
  if (!destination)
    return fail("广播发送失败：invalid broadcast address " + options.address,
                FailureKind::invalid_argument);
  VELMORA_ASSIGN_OR_RETURN(auto fd, udp::open_broadcast_socket());
  if (::sendto(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&*destination), sizeof *destination) < 0)
    return fail("广播发送失败：" + last_system_error_text(), FailureKind::unreachable);
  return ok_status();
}

}  // namespace velmora::link
