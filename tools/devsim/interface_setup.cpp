/*
 * Parses an "IF=ADDRESS/PREFIX" setting and applies it to the current network namespace through
 * interface ioctls on a throwaway UDP socket. The whole setting is checked before the first ioctl,
 * so a malformed one changes nothing. A later failure stops the sequence and leaves the earlier
 * steps in effect.
 */
#include "interface_setup.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "common/sys_error.hpp"
#include "common/unique_fd.hpp"

namespace velmora::devsim {
namespace {

// Reads the flags first and adds IFF_UP, since writing IFF_UP alone would clear the others.
Status set_up(int fd, const std::string& name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return fail(name + ": " + last_system_error_text());
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
    return fail(name + " up: " + last_system_error_text());
  return ok_status();
}

Status set_ipv4(int fd, const std::string& name, unsigned long request_code, in_addr value) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = value;
  std::memcpy(&request.ifr_addr, &address, sizeof address);
  if (::ioctl(fd, request_code, &request) != 0) return fail(name + ": " + last_system_error_text());
  return ok_status();
}

}  // namespace

Status configure_interface(const std::string& setting) {
  const auto equals = setting.find('=');
  const auto slash = setting.find('/');
  // The name must be shorter than IFNAMSIZ to leave room for its closing zero byte.
  if (equals == std::string::npos || slash == std::string::npos || slash < equals || equals == 0 ||
      equals >= IFNAMSIZ) {
    return fail("interface setting must look like eth0=10.77.0.11/16: " + setting);
  }
  const std::string name = setting.substr(0, equals);
  in_addr address{};
  if (::inet_pton(AF_INET, setting.substr(equals + 1, slash - equals - 1).c_str(), &address) != 1) {
    return fail("not an IPv4 address in " + setting);
  }
  unsigned prefix = 0;
  const char* first = setting.data() + slash + 1;
  const char* last = setting.data() + setting.size();
  auto [end, error] = std::from_chars(first, last, prefix);
  // Comparing `end` with `last` rejects trailing characters, as in "/16x".
  if (error != std::errc{} || end != last || first == last || prefix > 32) {
    return fail("prefix length must be 0..32 in " + setting);
  }
  in_addr mask{};
  // Prefix 16 gives ~0u << 16 = 0xFFFF0000, or 255.255.0.0. Zero is handled apart because shifting
  // a 32-bit value by 32 is undefined.
  mask.s_addr = htonl(prefix == 0 ? 0u : ~0u << (32 - prefix));

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket: " + last_system_error_text());
  if (Status up = set_up(fd.get(), "lo"); !up) return up;
  if (Status set = set_ipv4(fd.get(), name, SIOCSIFADDR, address); !set) return set;
  // Comes after the address, because Linux resets the mask when an address is set.
  if (Status set = set_ipv4(fd.get(), name, SIOCSIFNETMASK, mask); !set) return set;
  return set_up(fd.get(), name);
}

}  // namespace velmora::devsim
