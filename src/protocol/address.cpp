#include "protocol/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velmora::protocol {

namespace {

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::size_t max_digits,
                                           std::uint64_t max_value) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max_value) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_decimal(text, 5, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// inet_pton wants a terminated string and must not see anything past the host part.
template <class Addr>
bool parse_host(int family, std::string_view host, Addr* out) {
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, host.data(), host.size());
  return inet_pton(family, buffer, out) == 1;
}

template <class Sockaddr>
SocketAddress holding(const Sockaddr& address) {
  SocketAddress result;
  std::memcpy(&result.storage, &address, sizeof address);
  result.length = sizeof address;
  return result;
}

std::optional<SocketAddress> parse_v6(std::string_view text, Zone zone) {
  auto close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
    return std::nullopt;
  auto port = parse_port(text.substr(close + 2));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(1, close - 1);
  sockaddr_in6 v6{};
  if (const auto percent = host.find('%'); percent != std::string_view::npos) {
    if (zone == Zone::refused) return std::nullopt;
    auto index = parse_decimal(host.substr(percent + 1), 10, UINT32_MAX);
    if (!index) return std::nullopt;
    v6.sin6_scope_id = *index;
    host = host.substr(0, percent);
  }
  if (!parse_host(AF_INET6, host, &v6.sin6_addr)) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(*port);
  return holding(v6);
}

std::optional<SocketAddress> parse_v4(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // glibc's inet_pton takes only four decimal parts here, but say so rather than rely on it.
  if (std::count(host.begin(), host.end(), '.') != 3 ||
      !std::all_of(host.begin(), host.end(),
                   [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
    return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  sockaddr_in v4{};
  if (!port || !parse_host(AF_INET, host, &v4.sin_addr)) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  return holding(v4);
}

}  // namespace

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::to_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buffer,
              sizeof buffer);
    return device_address_text(buffer, port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buffer,
              sizeof buffer);
    std::string host = "[";
    host.append(buffer).append("]");
    return device_address_text(host, port());
  }
  return {};
}

std::string device_address_text(std::string_view ip, std::uint16_t port) {
  return std::string(ip) + ":" + std::to_string(port);
}

bool looks_like_ipv4(std::string_view host) {
  return host.find('.') != std::string_view::npos &&
         std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::optional<SocketAddress> parse_socket_address(std::string_view text, Zone zone) {
  if (!text.empty() && text.front() == '[') return parse_v6(text, zone);
  return parse_v4(text);
}

}  // namespace velmora::protocol
