// SPDX-License-Identifier: MIT
// The service's option values: listening endpoints and allowed source networks.
#include <arpa/inet.h>

#include <charconv>

#include "serve/serve.hpp"

namespace velmora::serve {

namespace {

bool parse_number(std::string_view text, int low, int high, int& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size() && out >= low &&
         out <= high;
}

// Fills `cidr` with the address bytes; true for a numeric IPv4 or IPv6 address.
bool parse_address(const std::string& text, Cidr& cidr) {
  if (::inet_pton(AF_INET, text.c_str(), cidr.bytes) == 1) {
    cidr.v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), cidr.bytes) == 1) {
    cidr.v6 = true;
    return true;
  }
  return false;
}

// The value between double quotes, as the refusals show it.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out.append(text).append("\"");
  return out;
}

}  // namespace

Outcome<Endpoint> parse_endpoint(std::string_view text, std::string_view example) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail("expected ADDR:PORT (for example " + std::string(example) + "), got \"" +
                std::string(text) + "\"");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  Cidr probe;
  if (!parse_address(host, probe))
    return fail(in_quotes(host) + " is not a numeric IPv4 or IPv6 address");
  int port = 0;
  if (!parse_number(text.substr(colon + 1), 0, 65535, port))
    return fail(in_quotes(text.substr(colon + 1)) + " is not a port (0 to 65535)");
  return Endpoint{host, static_cast<std::uint16_t>(port)};
}

Outcome<Cidr> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  Cidr cidr;
  if (!parse_address(std::string(text.substr(0, slash)), cidr))
    return fail(in_quotes(text) + " is not an IPv4 or IPv6 network (ADDR/BITS)");
  const int longest = cidr.v6 ? 128 : 32;
  cidr.prefix = longest;
  if (slash != std::string_view::npos &&
      !parse_number(text.substr(slash + 1), 0, longest, cidr.prefix))
    return fail(in_quotes(text) + " has no prefix length from 0 to " + std::to_string(longest));
  return cidr;
}

}  // namespace velmora::serve
