// SPDX-License-Identifier: MIT
#pragma once
// `velmoractl serve`: the command table offered to show controllers over HTTP (with a stream of
// progress events, and background commands as jobs to poll) and OSC, until SIGINT or SIGTERM.
//
// The front end parses its options into `ServiceOptions` and calls `run_service`; everything
// else (sockets, the token, the request mapping, logging) lives behind this header.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "common/outcome.hpp"

namespace velmora::serve {

// An address and port to listen on. The host is a numeric IPv4 or IPv6 address.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// Loopback only, so that nothing on the network reaches the service unless the operator says so.
inline constexpr std::string_view kDefaultHttp = "127.0.0.1:9870";
// OSC is off unless asked for (it carries no credentials); this is the address the help suggests.
inline constexpr std::string_view kDefaultOsc = "127.0.0.1:9871";

// "ADDR:PORT" ("[::1]:9870" for IPv6); fails with a message naming the problem, and `example`
// as the form it expected (the option's own kind of address).
Outcome<Endpoint> parse_endpoint(std::string_view text, std::string_view example = kDefaultHttp);

// An IPv4 or IPv6 network in CIDR form ("127.0.0.1/32", "10.0.0.0/8", "::1/128"); an address
// without a prefix length stands for itself alone.
struct Cidr {
  bool v6 = false;
  std::uint8_t bytes[16]{};
  int prefix = 0;
};
Outcome<Cidr> parse_cidr(std::string_view text);

struct ServiceOptions {
  std::optional<Endpoint> http;                     // off when empty
  std::optional<Endpoint> osc;                      // off when empty
  std::optional<std::filesystem::path> token_file;  // the user's config directory when empty
  std::vector<Cidr> osc_allow;                      // loopback (127.0.0.0/8, ::1) when empty
  bool osc_send = false;                            // /velmora/send served (needs `osc`)
  std::vector<Endpoint> osc_feedback;               // every OSC reply and status goes there too
  // The device watch: a scan now and at this interval. On (every 5 s) when feedback is set.
  std::optional<std::chrono::milliseconds> watch_interval;
};

inline constexpr std::chrono::seconds kDefaultWatchInterval{5};

// Writes one line of the service's log (standard error in velmoractl).
using LogLine = std::function<void(std::string_view line)>;

// Serves the commands of `table` (through its engine's http and osc faces) until SIGINT or
// SIGTERM; then stops the engine (jobs cancelled, requests still open answered 409), logs
// "stopped" and returns 0. A second signal ends the process at once (status 1). Returns 1 when the
// service could not start, the reason logged.
int run_service(CommandTable& table, const ServiceOptions& options, const LogLine& log);

}  // namespace velmora::serve
