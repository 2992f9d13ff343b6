#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "common/broadcast_socket.hpp"
#include "common/socket_timeout.hpp"
#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"
#include "discovery/discovery.hpp"

namespace velmora::discovery {

Outcome<ScanResult> scan(const ScanOptions& options) {
  const auto destination = udp::ipv4_destination(options.address, options.port);
  if (!destination)
    return fail("invalid probe address " + options.address, FailureKind::invalid_argument);
  VELMORA_ASSIGN_OR_RETURN(const UniqueFd fd, udp::open_broadcast_socket());

  ScanResult result;
  // The default buffer holds about 250 short replies; a larger wall answering at once would
  // lose the rest. The kernel caps the request at net.core.rmem_max (and doubles it); a refusal
  // only means the default stays, so it is not an error.
  int wanted = options.receive_buffer_bytes;
  if (wanted > 0) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t granted_length = sizeof granted;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &granted_length) == 0)
    result.receive_buffer_bytes = granted;

  if (!set_receive_timeout(fd.get(), options.receive_timeout))
    return fail(last_system_error_text(), FailureKind::io);

  if (::sendto(fd.get(), probe_text.data(), probe_text.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&*destination), sizeof *destination) < 0)
    return fail(last_system_error_text(), FailureKind::unreachable);

  DeviceList list;
  std::array<char, 1024> buffer{};
  // The window opens once the probe has left and is tested only between receives, so a
  // receive that starts just before it closes may still take its whole time-out.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < options.window) {
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    ssize_t received = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&source), &source_length);
    if (received < 0) continue;  // time-out or interruption: the window decides
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &source.sin_addr, text, sizeof text) == nullptr) continue;
    list.add_reply(text, std::string_view(buffer.data(), static_cast<std::size_t>(received)));
  }
  result.devices = std::move(list).take();
  return result;
}

}  // namespace velmora::discovery
