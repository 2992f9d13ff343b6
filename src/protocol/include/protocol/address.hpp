// SPDX-License-Identifier: MIT
#pragma once
// Socket addresses as the console accepts them for a device: a literal address and a port, never
// a host name, so a typo can never turn into a lookup on the network.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::protocol {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::uint16_t port() const;
  // "a.b.c.d:port" or "[v6]:port".
  std::string to_text() const;
};

// "{ip}:{port}", the ip unchanged (no trimming, no validation).
std::string device_address_text(std::string_view ip, std::uint16_t port);

// Whether an IPv6 address may name its interface ("[fe80::1%2]:8889", a decimal index). The
// command link never took one; uploads to link-local devices need it.
enum class Zone : std::uint8_t { refused, numeric };

// Accepts exactly "a.b.c.d:port" (four decimal octets without leading zeros) or "[v6]:port"
// (a literal IPv6 address in brackets, with a numeric zone when `zone` allows it); the port is
// 0-65535 in at most five decimal digits. Anything else, host names and surrounding white space
// included, gives nullopt.
std::optional<SocketAddress> parse_socket_address(std::string_view text, Zone zone = Zone::refused);

// Whether a host text was meant as an IPv4 address: digits and dots only, with a dot
// ("192.168.1.300", "10.0.0", "1.2.3.4.5"). Such a text is an address or an error, never a name
// to look up: a resolver would send it to the network as a query.
bool looks_like_ipv4(std::string_view host);

}  // namespace velmora::protocol
